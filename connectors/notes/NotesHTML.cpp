#include "connectors/notes/NotesHTML.hpp"

namespace orvell::notes::NotesHTML {

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The four characters are ASCII: in UTF-8 their bytes never occur inside another character,
    // so replacing bytes replaces code points.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string title(std::string_view title) {
    return "<div><h1>" + escape(title) + "</h1></div>";
}

std::string paragraphs(std::string_view text) {
    std::string out;
    std::string line;
    const auto endLine = [&] {
        out += line.empty() ? "<div><br></div>" : "<div>" + escape(line) + "</div>";
        line.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;  // the line feed ends the line
        }
        if (text[i] == '\n') {
            endLine();
        } else {
            line += text[i];
        }
    }
    endLine();
    return out;
}

}  // namespace orvell::notes::NotesHTML
