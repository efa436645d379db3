#pragma once

// ContentExtractor: reads documents, PDFs and images in a child program, OrvellFilesExtract,
// so that a hostile file can crash, hang or exhaust only that child. The parent hands the open
// file over as the child's standard input, reads one JSON answer of at most maximumAnswerBytes
// and kills the child's whole process group when the time limit passes. A crash, a time-out or
// an answer that does not read is `unreadable`. The child sandboxes itself (a CPU budget, no file
// changes, no new process, program or socket) before it reads a byte.
//
// A file that ran out of time (the wall-time limit or the child's CPU budget) is remembered by
// its device, inode and change time for `slowMemory`: asking again answers `unreadable` at once
// instead of spending the time again, until the file changes or the memory fades. One extractor
// may be used from several threads at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/schemas/FilesSchema.hpp"

namespace orvell::files {

// What the child is asked to make of the file.
struct ExtractionRequest {
    enum class Kind { document, pdf, image };
    Kind kind = Kind::document;
    std::int64_t offset = 0;         // document: the first character of the slice
    std::int64_t startPage = 1;      // pdf
    std::int64_t maximumPixels = 0;  // image: longest side

    // The child's arguments after its name, and back; none for arguments it does not know.
    std::vector<std::string> arguments() const;
    static std::optional<ExtractionRequest> fromArguments(
        const std::vector<std::string>& arguments);
};

// The child's one answer. `error` is one of the texts below; otherwise the fields of the kind.
struct ExtractionAnswer {
    static constexpr std::string_view locked = "locked";
    static constexpr std::string_view unreadable = "unreadable";
    static constexpr std::string_view tooBig = "tooBig";  // the file grew past maximumReadBytes

    std::optional<std::string> error;
    std::optional<std::string> text;  // a document's slice from the offset, or the PDF's pages
    std::optional<bool> truncated;    // document: text remains after the slice
    std::optional<std::int64_t> nextOffset;
    std::optional<std::int64_t> pageCount;
    std::optional<std::int64_t> nextPage;
    std::optional<FileImage> image;

    static ExtractionAnswer failure(std::string_view error) {
        ExtractionAnswer out;
        out.error = std::string(error);
        return out;
    }

    bool operator==(const ExtractionAnswer&) const = default;
    static constexpr auto jsonFields() {
        using T = ExtractionAnswer;
        return std::tuple{field("error", &T::error),         field("text", &T::text),
                          field("truncated", &T::truncated), field("nextOffset", &T::nextOffset),
                          field("pageCount", &T::pageCount), field("nextPage", &T::nextPage),
                          field("image", &T::image)};
    }
};

class ContentExtractor {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::string_view programName = "OrvellFilesExtract";
    static constexpr std::size_t maximumAnswerBytes = 16 * 1024 * 1024;
    // The child's own CPU budget is 5 seconds; this is the wall time it gets.
    static constexpr std::chrono::milliseconds defaultTimeLimit{8000};
    static constexpr std::chrono::minutes slowMemory{10};
    // Files remembered at most; the oldest is forgotten first.
    static constexpr std::size_t mostRemembered = 64;

    // `program` empty: OrvellFilesExtract beside the running program. `now` (none: the steady
    // clock) times the memory of slow files.
    explicit ContentExtractor(std::filesystem::path program = {},
                              std::chrono::milliseconds timeLimit = defaultTimeLimit,
                              std::function<Clock::time_point()> now = {});

    // Runs the child over the file open as `fd` (read from its start). Never throws: every
    // failure is an answer with `error` set, a well-formed answer of the wrong shape included.
    // A stop requested on `stop` kills the child and answers `unreadable`.
    ExtractionAnswer extract(int fd, const ExtractionRequest& request,
                             std::stop_token stop = {}) const;

    // Whether the file open as `fd` ran out of time within the last `slowMemory`, unchanged.
    bool remembersAsTooSlow(int fd) const;

    const std::filesystem::path& program() const { return program_; }

    // The answer as the child writes it, and as the parent reads it back (checked for the
    // request's kind: none when it does not fit).
    static std::string answerText(const ExtractionAnswer& answer);
    static std::optional<ExtractionAnswer> readAnswer(std::string_view text,
                                                      const ExtractionRequest& request);

private:
    // What tells one version of a file from another.
    struct FileVersion {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t changedSeconds = 0;
        std::int64_t changedNanoseconds = 0;
        bool operator==(const FileVersion&) const = default;
    };
    struct Remembered {
        FileVersion version;
        Clock::time_point since;
    };

    static std::optional<FileVersion> versionOf(int fd);
    bool remembers(const FileVersion& version) const;
    void remember(const FileVersion& version) const;

    std::filesystem::path program_;
    std::chrono::milliseconds timeLimit_;
    std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    mutable std::vector<Remembered> tooSlow_;
};

}  // namespace orvell::files
