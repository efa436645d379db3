#pragma once

// What a file's bytes hold for an app: text in any common encoding, and a short excerpt around a
// search match. Pure functions; neither fails: none means "not text" or "no match".

#include <optional>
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

}  // namespace orvell::files::FileContents
