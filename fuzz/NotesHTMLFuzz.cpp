// Any text through the note body builders: the title block and the paragraphs, read back with
// libxml2's HTML parser, give exactly the title and the given lines.
#include <libxml/HTMLparser.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "connectors/notes/NotesHTML.hpp"
#include "fuzz/FuzzChecks.hpp"

namespace {

// The texts of the top-level blocks of the body (an empty text for "<div><br></div>").
std::vector<std::string> blocks(const std::string& html) {
    std::vector<std::string> out;
    htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                                    HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
    if (!doc) {
        std::abort();
    }
    xmlNodePtr body = xmlDocGetRootElement(doc);
    for (body = body ? body->children : nullptr; body; body = body->next) {
        if (body->name && std::string(reinterpret_cast<const char*>(body->name)) == "body") {
            break;
        }
    }
    for (xmlNodePtr div = body ? body->children : nullptr; div; div = div->next) {
        xmlChar* content = xmlNodeGetContent(div);
        out.emplace_back(content ? reinterpret_cast<const char*>(content) : "");
        xmlFree(content);
    }
    xmlFreeDoc(doc);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text = orvell::repairUtf8(orvell::fuzzing::inputText(data, size));
    // Control characters other than tab and line feed, and the noncharacters U+FFFE and U+FFFF,
    // are not characters of an HTML text (libxml2 drops them, and turns a lone CR into LF): keep
    // to what a note can hold.
    for (std::size_t at = 0; (at = text.find("\xEF\xBF", at)) != std::string::npos; ++at) {
        if (at + 2 < text.size() && (text[at + 2] == '\xBE' || text[at + 2] == '\xBF')) {
            text.replace(at, 3, " ");
        }
    }
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7F) {
            c = ' ';
        }
    }
    std::vector<std::string> lines{""};
    for (char c : text) {
        if (c == '\n') {
            lines.emplace_back();
        } else {
            lines.back() += c;
        }
    }
    const std::string title = lines.front();
    std::vector<std::string> expected{title};
    expected.insert(expected.end(), lines.begin(), lines.end());
    const std::string html =
        orvell::notes::NotesHTML::title(title) + orvell::notes::NotesHTML::paragraphs(text);
    if (blocks(html) != expected) {
        std::abort();
    }
    return 0;
}
