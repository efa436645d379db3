#pragma once

// ContentExtractor: reads documents, PDFs and images in a child program, OrvellFilesExtract,
// so that a hostile file can crash, hang or exhaust only that child. The parent hands the open
// file over as the child's standard input, reads one JSON answer of at most maximumAnswerBytes
// and kills the child when the time limit passes. A crash, a time-out or an answer that does not
// read is `unreadable`. The child limits itself (CPU time, no file writes, no other fds, address
// space) before it reads a byte.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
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
    static constexpr std::string_view programName = "OrvellFilesExtract";
    static constexpr std::size_t maximumAnswerBytes = 16 * 1024 * 1024;
    static constexpr std::chrono::milliseconds defaultTimeLimit{20000};

    // `program` empty: OrvellFilesExtract beside the running program.
    explicit ContentExtractor(std::filesystem::path program = {},
                              std::chrono::milliseconds timeLimit = defaultTimeLimit);

    // Runs the child over the file open as `fd` (read from its start). Never throws: every
    // failure is an answer with `error` set, a well-formed answer of the wrong shape included.
    ExtractionAnswer extract(int fd, const ExtractionRequest& request) const;

    const std::filesystem::path& program() const { return program_; }

    // The answer as the child writes it, and as the parent reads it back (checked for the
    // request's kind: none when it does not fit).
    static std::string answerText(const ExtractionAnswer& answer);
    static std::optional<ExtractionAnswer> readAnswer(std::string_view text,
                                                      const ExtractionRequest& request);

private:
    std::filesystem::path program_;
    std::chrono::milliseconds timeLimit_;
};

}  // namespace orvell::files
