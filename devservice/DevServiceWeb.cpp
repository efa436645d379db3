/*
 * Builds the HTML pages as strings and guards the text that goes into them or into URLs. The page
 * builders escape their variable text with htmlEscape and hand the finished body to page, which
 * adds the frame. The two percent encoders share appendEncoded and differ only in which bytes they
 * leave alone. Nothing here keeps state, so calls may come in any order.
 */
#include "devservice/DevServiceWeb.hpp"

#include <array>

namespace orvell::devweb {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Takes an unsigned char so that both indexes stay within 0 to 15: '/' is 0x2F and gives "%2F". A
// negative char would index outside kHex.
void appendEncoded(std::string& out, unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Escapes the title but inserts the body as it is, so callers must escape any text they put in the
// body.
std::string page(std::string_view title, const std::string& body) {
    std::string html = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>";
    html += htmlEscape(title);
    html += "</title></head><body>\n<h1>";
    html += htmlEscape(title);
    html += "</h1>\n";
    html += body;
    html += "</body></html>\n";
    return html;
}

struct ConnectorEntry {
    std::string_view id;
    std::string_view name;
};

constexpr std::array<ConnectorEntry, 6> kConnectors{{
    {"messages", "Messages"},
    {"reminders", "Reminders"},
    {"notes", "Notes"},
    {"photos", "Photos"},
    {"browser", "Browser"},
    {"files", "Files"},
}};

}  // namespace

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the "&" of an entity just written is not escaped again: "<b>"
    // becomes "&lt;b&gt;".
    for (const char c : text) {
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
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string percentEncodeComponent(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out += ch;
        } else {
            appendEncoded(out, c);
        }
    }
    return out;
}

std::string percentEncodePath(std::string_view path) {
    std::string out;
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        // "%" stays as it is, so "/a%20b" is not encoded twice, whereas a raw space becomes %20
        // and a line break cannot end the header line early.
        if (c > 0x20 && c < 0x7F) {
            out += ch;
        } else {
            appendEncoded(out, c);
        }
    }
    return out;
}

bool isLocalReturnPath(std::string_view path) {
    // A browser takes "//host" as the address of another site, so a second slash is refused; "/"
    // alone passes.
    if (path.empty() || path[0] != '/' || (path.size() > 1 && path[1] == '/')) {
        return false;
    }
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        // Browsers may treat a backslash as a slash, which would make "/\host" the same as
        // "//host". Bytes above 0x7F pass.
        if (c == '\\' || c == ' ' || c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

std::string localReturnPath(std::string_view path) {
    return isLocalReturnPath(path) ? std::string(path) : std::string("/");
}

std::string setupPage(std::string_view accountLabel) {
    std::string body = "<p>Signed in as " + htmlEscape(accountLabel) + "</p>\n<ul>\n";
    for (const auto& connector : kConnectors) {
        const std::string id = htmlEscape(connector.id);
        body += "<li>" + htmlEscape(connector.name) + " <a href=\"orvell-mac://setup/" + id +
                "?ask=1\">Set up</a> <a href=\"orvell-mac://turn-off/" + id +
                "\">Turn off</a></li>\n";
    }
    body += "</ul>\n";
    return page("Set up your Mac", body);
}

std::string simplePage(std::string_view title, std::string_view accountLabel) {
    return page(title, "<p>Signed in as " + htmlEscape(accountLabel) + "</p>\n");
}

std::string signInPage(std::string_view returnTo) {
    return page("Sign in",
                "<p>Sign in from the Orvell app to see " + htmlEscape(returnTo) + ".</p>\n");
}

}  // namespace orvell::devweb
