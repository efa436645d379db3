#pragma once

// How the Messages connector asks for people's names: the name that belongs to a handle, and the
// people whose names best match a query. The agent hands the connector its contacts directory;
// tests hand it StaticContactNames or NoContactNames.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvell::messages {

// One person a name search found.
struct ContactMatch {
    std::string name;
    std::vector<std::string> handles;  // phone numbers and e-mail addresses as stored, not keyed

    bool operator==(const ContactMatch&) const = default;
};

class ContactNameResolving {
public:
    virtual ~ContactNameResolving() = default;

    // The name of the person with this handle (compared by HandleKey), or none.
    virtual std::optional<std::string> name(std::string_view handle) const = 0;
    // The people whose names score best against the query (FuzzyMatch); empty when none matches.
    virtual std::vector<ContactMatch> contacts(std::string_view query) const = 0;
};

}  // namespace orvell::messages
