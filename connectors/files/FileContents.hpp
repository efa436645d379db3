#pragma once

// What a file's bytes hold for an app: text in any common encoding, a short excerpt around a
// search match, pages of long text and the text of a run of PDF pages. Pure functions; decoding
// and snippets never fail (none means "not text" or "no match").

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvell::files::FileContents {

struct DecodedText {
    std::string text;     // always valid UTF-8
    bool isUTF8 = false;  // the bytes themselves were UTF-8 (a change may keep them so)
};

// Bytes as text: a UTF-8, UTF-32 or UTF-16 mark decides; else strict UTF-8 without NUL; else the
// encoding ICU detects in the first 64 KiB, converted with no character lost or replaced.
std::optional<DecodedText> decodeText(std::string_view bytes);

// About 200 characters around the first case- and diacritic-blind match of `query` (starting 50
// characters before it), lines joined with spaces, with "…" where text was cut.
std::optional<std::string> snippet(std::string_view text, std::string_view query);

// Why a document, PDF or image gives nothing to read.
enum class ReadError { notText, locked, unreadable };

// Thrown by the readers; carries only the reason.
class ReadFailure : public std::runtime_error {
public:
    explicit ReadFailure(ReadError error)
        : std::runtime_error("the file could not be read"), error_(error) {}
    ReadError error() const { return error_; }

private:
    ReadError error_;
};

struct Slice {
    std::string text;
    bool truncated = false;
    std::optional<std::int64_t> nextOffset;

    bool operator==(const Slice&) const = default;
};

// One page of `text` (at most FilesLimits::maximumReadCharacters characters) from character
// `offset` (0 or more); characters are grapheme clusters, so CR LF counts one.
Slice slice(std::string_view text, std::int64_t offset);

struct PDFText {
    std::string text;
    std::int64_t pageCount = 0;
    std::optional<std::int64_t> nextPage;  // none when the last page was read

    bool operator==(const PDFText&) const = default;
};

// The text of the pages from `startPage` (1-based; lower counts as 1) of a document of
// `pageCount` pages, each after a "--- Page n ---" header: at most FilesLimits::maximumPDFPages
// pages, stopping before a page that would take the page texts past maximumReadCharacters, the
// whole cut to that many characters. `pageText` gives one page's text as UTF-8 (it is repaired
// when it is not); pages outside the run are never asked for.
PDFText pdfText(std::int64_t pageCount, std::int64_t startPage,
                const std::function<std::string(std::int64_t page)>& pageText);

// The first `count` characters of `text` (all of it when it is shorter).
std::string prefixCharacters(std::string_view text, std::int64_t count);

}  // namespace orvell::files::FileContents
