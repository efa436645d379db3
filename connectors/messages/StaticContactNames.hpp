#pragma once

// Fixed answers to name questions. StaticContactNames is built once from a table of handle to
// name; NoContactNames knows nobody. Immutable values, safe from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/messages/ContactNameResolving.hpp"

namespace orvell::messages {

// Of the people in `people`, those whose names score highest against the query, in list order.
std::vector<ContactMatch> bestMatches(const std::vector<ContactMatch>& people,
                                      std::string_view query);

class StaticContactNames final : public ContactNameResolving {
public:
    // Handles that key alike name one person (the later handle in ascending order wins); `all`
    // holds one entry per name, in ascending order of name, with its handles in ascending order.
    explicit StaticContactNames(const std::map<std::string, std::string>& namesByHandle);

    std::optional<std::string> name(std::string_view handle) const override;
    std::vector<ContactMatch> contacts(std::string_view query) const override;

    const std::vector<ContactMatch>& all() const { return all_; }

private:
    std::map<std::string, std::string> names_;  // by handle key
    std::vector<ContactMatch> all_;
};

class NoContactNames final : public ContactNameResolving {
public:
    std::optional<std::string> name(std::string_view) const override { return std::nullopt; }
    std::vector<ContactMatch> contacts(std::string_view) const override { return {}; }
};

}  // namespace orvell::messages
