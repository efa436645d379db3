#pragma once

// SentMessageLog: the messages sent on the person's behalf, kept on this computer only, as JSON
// lines (one SentMessageRecord per line, sorted keys, "/" unescaped, oldest first) in
// "sent-messages.jsonl" in the application's folder under Application Support.
//
// The log holds message texts, so its folder is kept at mode 0700 (also when it existed before)
// and the file is created with mode 0600 from its first byte. Lines are only ever added.
// Used on the main thread only.

#include <filesystem>
#include <vector>

#include "kit/protocol/xpc/SentMessageRecord.hpp"

namespace orvell::app {

struct SentMessageLog {
    static constexpr std::string_view kFolderName = "Orvell";  // the product's display name
    static constexpr std::string_view kFileName = "sent-messages.jsonl";

    std::filesystem::path url;

    // The standard log: <Application Support>/Orvell/sent-messages.jsonl. Touches no file.
    SentMessageLog();
    explicit SentMessageLog(std::filesystem::path file) : url(std::move(file)) {}

    // Adds the record as one line at the end of the file, creating the folder and the file when
    // needed. A failure throws (std::system_error for the file system, JsonWriteError for a
    // record with no JSON form) and leaves the file as it was.
    void append(const SentMessageRecord& record) const;
    // Every line that reads as a record, newest (last) line first; blank and unreadable lines
    // are skipped, and a file that cannot be read gives none. Never fails.
    std::vector<SentMessageRecord> load() const;

    bool operator==(const SentMessageLog&) const = default;
};

}  // namespace orvell::app
