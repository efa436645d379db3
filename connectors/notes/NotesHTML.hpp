#pragma once

// A note's body as the Notes app takes it: a title block and one block per line of plain text.
// Pure functions; none fails.

#include <string>
#include <string_view>

namespace orvell::notes::NotesHTML {

// "&", "<", ">" and the double quotation mark replaced by their entities wherever they occur,
// even when combining marks follow them (a "<" followed by U+0338 must not reach Notes as markup).
std::string escape(std::string_view text);
// "<div><h1>" + escape(title) + "</h1></div>".
std::string title(std::string_view title);
// One "<div>…</div>" per line (CR LF counts as LF; a lone CR stays in its line), "<div><br></div>"
// for an empty line; the empty text is one empty line.
std::string paragraphs(std::string_view text);

}  // namespace orvell::notes::NotesHTML
