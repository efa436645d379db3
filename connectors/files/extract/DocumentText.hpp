#pragma once

// The plain text of a word-processing document, told by its bytes, never by its name: "{\rtf" is
// RTF; a zip holding "word/document.xml" is DOCX; a zip holding "content.xml" whose "mimetype"
// says OpenDocument text is ODT. Anything else (.doc included) gives nothing. Untrusted input:
// zips of more than maximumZipEntries entries are refused, an entry is read with a hard cap of
// maximumEntryBytes whatever its header claims, XML is read without network, DTDs or entity
// expansion, and every text given is valid UTF-8.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvell::files::DocumentText {

inline constexpr std::size_t maximumZipEntries = 10000;
inline constexpr std::size_t maximumEntryBytes = 64 * 1024 * 1024;

// The text of a document of any of the kinds above; none when it is none of them or unreadable.
std::optional<std::string> text(std::string_view bytes);

// The text of a DOCX main part ("word/document.xml"): w:t, w:tab as a tab, w:br, w:cr and each
// paragraph's end as line feeds; deleted text and field instructions left out.
std::optional<std::string> docxText(std::string_view documentXML);
// The text of an ODT "content.xml": paragraphs and headings, text:s as its count of spaces,
// text:tab and text:line-break.
std::optional<std::string> odtText(std::string_view contentXML);

}  // namespace orvell::files::DocumentText
