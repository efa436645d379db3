/*
 * Reads contacts out of vCard text, taking in damaged input as far as it goes. The reader joins
 * folded lines into one logical line, parses it into a property, and lets BEGIN and END open and
 * close the current card while other properties fill it. Splitting always happens before
 * unescaping, so that escaped separators survive as text. File size, line length and handles per
 * contact are all capped, and whatever exceeds a cap is dropped without failing the whole read.
 */
#include "connectors/messages/VCardReader.hpp"

#include <algorithm>

#include "kit/protocol/json/JsonText.hpp"

namespace orvell::messages {

namespace {

// Changes ASCII letters only, so comparing property names does not depend on the locale.
char asciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return asciiUpper(x) == asciiUpper(y);
           });
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Text escapes: \n and \N are line breaks; \, \; \: and \\ stand for themselves.
std::string unescaped(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[++i];
            out += next == 'n' || next == 'N' ? '\n' : next;
        } else {
            out += value[i];
        }
    }
    return out;
}

// The value's components split at unescaped `separator`, each still escaped.
std::vector<std::string_view> components(std::string_view value, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\') {
            // Steps over the escaped character so it cannot split: "a\;b;c" gives "a\;b" and "c".
            ++i;
        } else if (value[i] == separator) {
            parts.push_back(value.substr(start, i - start));
            start = i + 1;
        }
    }
    // The rest is always added, so the result has at least one part, even for an empty value. The
    // ORG case in apply relies on this when it calls front().
    parts.push_back(value.substr(start));
    return parts;
}

// Holds views into the line given to parse, so it must not outlive that line.
struct Property {
    std::string_view name;                                                  // without its group
    std::vector<std::pair<std::string_view, std::string_view>> parameters;  // quotes removed
    std::string_view value;
};

// name *(";" param) ":" value, with an optional "group." before the name. None when the line has
// no colon outside quotes.
std::optional<Property> parse(std::string_view line) {
    Property property;
    std::size_t i = 0;
    const std::size_t nameEnd = line.find_first_of(";:");
    if (nameEnd == std::string_view::npos) {
        return std::nullopt;
    }
    property.name = line.substr(0, nameEnd);
    // "item1.TEL" becomes "TEL".
    if (const auto dot = property.name.rfind('.'); dot != std::string_view::npos) {
        property.name = property.name.substr(dot + 1);
    }
    i = nameEnd;
    // Each pass starts on a semicolon and reads one parameter up to the next unquoted semicolon or
    // colon.
    while (i < line.size() && line[i] == ';') {
        ++i;
        const std::size_t start = i;
        std::size_t equals = std::string_view::npos;
        bool quoted = false;
        std::string_view value;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            // Separators inside quotes belong to the value. The quote marks themselves are still
            // part of the stored view here.
            if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && (c == ';' || c == ':')) {
                break;
            } else if (!quoted && c == '=' && equals == std::string_view::npos) {
                equals = i;
            }
        }
        std::string_view key = line.substr(start, i - start);
        if (equals != std::string_view::npos) {
            key = line.substr(start, equals - start);
            value = line.substr(equals + 1, i - equals - 1);
        } else {
            // vCard 2.1's bare types ("TEL;CELL:").
            value = key;
            key = "TYPE";
        }
        property.parameters.emplace_back(key, value);
    }
    // A quote that never closes runs the loop to the end of the line, so the line is rejected
    // here.
    if (i >= line.size() || line[i] != ':') {
        return std::nullopt;
    }
    property.value = line.substr(i + 1);
    return property;
}

bool namesMobile(const Property& property) {
    for (const auto& [key, value] : property.parameters) {
        if (!equalsIgnoringCase(key, "TYPE")) {
            continue;
        }
        for (std::string_view type : components(value, ',')) {
            type = trimmed(type);
            // A quoted list such as "cell,voice" was split at its comma, leaving one quote mark on
            // each outer piece, so each end is checked separately.
            if (!type.empty() && type.front() == '"') {
                type.remove_prefix(1);
            }
            if (!type.empty() && type.back() == '"') {
                type.remove_suffix(1);
            }
            if (equalsIgnoringCase(type, "CELL") || equalsIgnoringCase(type, "IPHONE")) {
                return true;
            }
        }
    }
    return false;
}

// Turns blank text into none, so displayName can fall through to the next source.
std::optional<std::string> nonEmpty(std::string text) {
    const std::string_view inner = trimmed(text);
    if (inner.empty()) {
        return std::nullopt;
    }
    return std::string(inner);
}

void apply(VCardContact& contact, const Property& property) {
    const std::string_view name = property.name;
    if (equalsIgnoringCase(name, "FN")) {
        // A repeated FN replaces the earlier one, and a blank one clears it.
        contact.formattedName = nonEmpty(unescaped(property.value));
    } else if (equalsIgnoringCase(name, "N")) {
        // The family name comes first in the value, so "Doe;Jane;;" becomes "Jane Doe". With only
        // one of the two present, no space is added.
        const auto parts = components(property.value, ';');
        const std::string family = parts.size() > 0 ? unescaped(trimmed(parts[0])) : "";
        const std::string given = parts.size() > 1 ? unescaped(trimmed(parts[1])) : "";
        std::string joined = given;
        if (!joined.empty() && !family.empty()) {
            joined += ' ';
        }
        joined += family;
        contact.structuredName = nonEmpty(std::move(joined));
    } else if (equalsIgnoringCase(name, "ORG")) {
        // Only the first component is kept; further ones, such as departments, are ignored.
        contact.organization = nonEmpty(unescaped(components(property.value, ';').front()));
    } else if (equalsIgnoringCase(name, "TEL") || equalsIgnoringCase(name, "EMAIL")) {
        // The cap covers phones and emails together; once it is reached, further ones are ignored
        // while names are still read.
        if (contact.phones.size() + contact.emails.size() >=
            VCardReader::maximumHandlesPerContact) {
            return;
        }
        std::string value = unescaped(trimmed(property.value));
        if (equalsIgnoringCase(name, "TEL")) {
            // Some cards write the number as a URI, so "tel:+1555" is stored as "+1555".
            if (value.size() >= 4 &&
                equalsIgnoringCase(std::string_view(value).substr(0, 4), "tel:")) {
                value.erase(0, 4);
            }
            if (auto number = nonEmpty(std::move(value))) {
                contact.phones.push_back(VCardPhone{std::move(*number), namesMobile(property)});
            }
        } else if (auto address = nonEmpty(std::move(value))) {
            contact.emails.push_back(std::move(*address));
        }
    }
}

}  // namespace

// Prefers the formatted name, then the one built from parts, then the organization; none when the
// card had none of them.
std::optional<std::string> VCardContact::displayName() const {
    if (formattedName) {
        return formattedName;
    }
    if (structuredName) {
        return structuredName;
    }
    return organization;
}

std::vector<VCardContact> VCardReader::read(std::string_view input) {
    // The cut is made by bytes and may split a character, so the repair has to come after it.
    const std::string text = repairUtf8(input.substr(0, std::min(input.size(), maximumFileBytes)));
    std::vector<VCardContact> contacts;
    // A card joins the result only at its own END, so one cut off by the end of the input is
    // dropped.
    std::optional<VCardContact> current;
    int nesting = 0;

    std::string logical;
    bool overlong = false;
    auto finishLine = [&] {
        if (overlong || logical.empty()) {
            return;
        }
        // The property points into logical, so it has to be used before the caller clears that
        // buffer; apply copies what it keeps.
        const auto property = parse(logical);
        if (!property) {
            return;
        }
        if (equalsIgnoringCase(property->name, "BEGIN") &&
            equalsIgnoringCase(trimmed(property->value), "VCARD")) {
            if (current) {
                ++nesting;  // a card inside a card (an old AGENT) is skipped whole
            } else {
                current.emplace();
            }
        } else if (equalsIgnoringCase(property->name, "END") &&
                   equalsIgnoringCase(trimmed(property->value), "VCARD")) {
            // An inner END only lowers the depth; the outer card goes on collecting once the depth
            // is back to 0.
            if (nesting > 0) {
                --nesting;
            } else if (current) {
                contacts.push_back(std::move(*current));
                current.reset();
            }
        } else if (current && nesting == 0) {
            apply(*current, *property);
        }
    };

    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t end = text.find('\n', position);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string_view line(text.data() + position, end - position);
        position = end + 1;
        // Lines may end in CRLF or LF alone.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Exactly one blank is removed, so "TEL:+1555" followed by " 1234" joins to
        // "TEL:+15551234".
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            // A folded continuation of the line before.
            line.remove_prefix(1);
        } else {
            // A logical line is known to be complete only when the next unfolded line starts, so
            // the previous one is handled here.
            finishLine();
            logical.clear();
            overlong = false;
        }
        // The flag stays set through all continuations, so the tail of a line that was too long is
        // not taken for a property.
        if (overlong) {
            continue;
        }
        if (logical.size() + line.size() > maximumLineBytes) {
            overlong = true;
            logical.clear();
            continue;
        }
        logical.append(line);
    }
    // No further line follows the last one to trigger its handling, so it is finished here.
    finishLine();
    return contacts;
}

}  // namespace orvell::messages
