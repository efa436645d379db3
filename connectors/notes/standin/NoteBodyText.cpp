/*
 * Parses an HTML body with libxml2 and walks the tree in document order, gathering text and line
 * ends into one string. Size and NUL bytes are dealt with before the parser sees the body,
 * trailing line ends and encoding after the walk. A refused body gives none, while an empty body
 * or one with no tree gives an empty string. The name is cut from the finished text, not from the
 * HTML.
 */
#include "connectors/notes/standin/NoteBodyText.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <climits>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "kit/protocol/json/JsonText.hpp"

namespace orvell::notes {

namespace {

void quiet(void*, const char*, ...) {}

void setUpParser() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetGenericErrorFunc(nullptr, quiet);
    });
}

// br is absent here since it has no closing step; the walk adds its line break directly.
bool endsLine(std::string_view name) {
    static const std::set<std::string_view> names{"div", "p",  "h1", "h2", "h3",
                                                  "h4",  "h5", "h6", "li"};
    return names.contains(name);
}

bool skipped(std::string_view name) {
    return name == "script" || name == "style" || name == "head";
}

// Adds nothing after a line end, so a p closing just before its div ends one line, not two, and an
// empty div adds none.
void endLine(std::string& text) {
    if (!text.empty() && text.back() != '\n') {
        text += '\n';
    }
}

}  // namespace

std::optional<std::string> noteBodyPlainText(std::string_view html) {
    if (html.size() > maximumBodyBytes) {
        return std::nullopt;
    }
    setUpParser();
    std::string input;
    input.reserve(html.size());
    for (char c : html) {
        if (c == '\0') {
            input += "\xEF\xBF\xBD";
        } else {
            input += c;
        }
    }
    if (input.empty()) {
        return std::string();
    }
    // Three bytes for a NUL make at most 48 MiB under the present limit; the check keeps the int
    // cast below right for a larger one.
    if (input.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    const int options =
        HTML_PARSE_NONET | HTML_PARSE_NODEFDTD | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING;
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(
        htmlReadMemory(input.data(), static_cast<int>(input.size()), nullptr, "UTF-8", options),
        xmlFreeDoc);
    std::string text;
    if (!doc) {
        return text;
    }
    // Walked with an explicit stack: a deeply nested body must not exhaust ours.
    struct Step {
        xmlNodePtr node;
        bool leaving;
    };
    std::vector<Step> stack;
    // Pushed last to first, so the first child is popped first and the text keeps its order.
    for (xmlNodePtr child = doc->last; child; child = child->prev) {
        stack.push_back({child, false});
    }
    while (!stack.empty()) {
        const Step step = stack.back();
        stack.pop_back();
        xmlNodePtr node = step.node;
        const std::string_view name =
            node->name ? reinterpret_cast<const char*>(node->name) : std::string_view();
        if (step.leaving) {
            endLine(text);
            continue;
        }
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            if (node->content) {
                text += reinterpret_cast<const char*>(node->content);
            }
            continue;
        }
        if (node->type != XML_ELEMENT_NODE && node->type != XML_DOCUMENT_NODE &&
            node->type != XML_HTML_DOCUMENT_NODE) {
            continue;
        }
        if (node->type == XML_ELEMENT_NODE) {
            if (skipped(name)) {
                continue;
            }
            if (name == "br") {
                text += '\n';
                continue;
            }
            if (endsLine(name)) {
                // Pushed before the children, so it is popped after the last of them.
                stack.push_back({node, true});
            }
        }
        for (xmlNodePtr child = node->last; child; child = child->prev) {
            stack.push_back({child, false});
        }
    }
    // Two divs holding a and b give "a\nb\n" in the walk and "a\nb" here.
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return repairUtf8(text);
}

std::string noteNameFromPlainText(std::string_view plainText) {
    // With no line end, end is npos and the whole text is the name; a body that opens with a br
    // has an empty name.
    const std::size_t end = plainText.find('\n');
    return std::string(plainText.substr(0, end));
}

}  // namespace orvell::notes
