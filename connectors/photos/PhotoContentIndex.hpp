#pragma once

// PhotoContentIndex: what the background analysis found in each photo (labels, recognised text,
// the number of faces), by the photo's library local identifier, in memory behind one lock and
// in one JSON file ({"<local id>": {"labels": [...], "text": "...", "faces": n}}, 0600 in a
// 0700 folder: the keys are unsealed local identifiers). Search asks it which photos match a
// query. A file that does not read gives an empty index; saving never fails towards callers.
//
// Matching: the query is lower-cased (root locale), put in NFC and split at every character that
// is neither a letter nor a number; every word must begin a part of some label (labels split at
// spaces and underscores) or occur anywhere in the text. A query without words matches nothing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell::photos {

struct PhotoContent {
    std::vector<std::string> labels;  // most confident first
    std::string text;                 // lines joined by newlines
    std::int64_t faces = 0;

    bool operator==(const PhotoContent&) const = default;

    bool matches(std::string_view query) const;

    static constexpr auto jsonFields() {
        return std::tuple{field("labels", &PhotoContent::labels),
                          field("text", &PhotoContent::text), field("faces", &PhotoContent::faces)};
    }
};

// The words of a query: lower case, NFC, split at everything but letters and numbers.
std::vector<std::string> photoQueryWords(std::string_view query);

class PhotoContentIndex {
public:
    // Reads `url` once; none keeps the index in memory only.
    explicit PhotoContentIndex(std::optional<std::filesystem::path> url);

    PhotoContentIndex(const PhotoContentIndex&) = delete;
    PhotoContentIndex& operator=(const PhotoContentIndex&) = delete;

    // applicationSupportFolder() / "Orvell Photos" / "content-index.json".
    static std::filesystem::path defaultURL();

    std::int64_t count() const;
    std::optional<PhotoContent> content(const std::string& localIdentifier) const;
    bool contains(const std::string& localIdentifier) const;
    void set(const PhotoContent& content, const std::string& localIdentifier);
    std::set<std::string> matching(std::string_view query) const;
    void keepOnly(const std::set<std::string>& localIdentifiers);
    // Writes the whole index when something changed since the last save; the lock is held only
    // to copy the entries.
    void save();

    const std::optional<std::filesystem::path>& url() const { return url_; }

private:
    struct Entry {
        PhotoContent content;
        std::vector<std::vector<std::string>> labelParts;  // lower case, NFC
        std::string text;                                  // lower case, NFC
    };
    friend struct PhotoContent;
    static Entry entryFor(const PhotoContent& content);
    static bool entryMatches(const Entry& entry, const std::vector<std::string>& words);

    const std::optional<std::filesystem::path> url_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::int64_t unsaved_ = 0;
};

}  // namespace orvell::photos
