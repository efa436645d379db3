#pragma once

// The plain text of an RTF document, formatting dropped: paragraphs and line breaks as line
// feeds, tabs as tabs, \uN characters and \'hh bytes of the document's code page as what they
// stand for. Font, colour and style tables, document information, pictures and every {\* ...}
// destination are skipped. Untrusted input: groups nested deeper than maximumDepth are an error,
// never a deep recursion, and \bin data never reads past the end.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvell::files {

class RTFReader {
public:
    static constexpr std::size_t maximumDepth = 256;

    // Whether the bytes begin as an RTF document ("{\rtf").
    static bool looksLikeRTF(std::string_view bytes);
    // The document's text as valid UTF-8; none when it is not RTF or is nested too deeply.
    static std::optional<std::string> text(std::string_view bytes);
};

}  // namespace orvell::files
