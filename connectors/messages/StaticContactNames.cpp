/*
 * Looks up names in a fixed table and ranks its people against a query. The constructor builds two
 * views of the table: one by normalised handle for name lookups, one by person for searches.
 */
#include "connectors/messages/StaticContactNames.hpp"

#include "connectors/messages/FuzzyMatch.hpp"
#include "connectors/messages/HandleKey.hpp"

namespace orvell::messages {

std::vector<ContactMatch> bestMatches(const std::vector<ContactMatch>& people,
                                      std::string_view query) {
    const FuzzyMatch::Query prepared(query);
    // The pointers refer to elements of the caller's list, which stays unchanged during the call;
    // only the winners are copied. If nobody scores, the result is empty.
    std::vector<std::pair<int, const ContactMatch*>> scored;
    int highest = 0;
    for (const ContactMatch& person : people) {
        if (const auto score = FuzzyMatch::score(prepared, person.name)) {
            scored.emplace_back(*score, &person);
            highest = std::max(highest, *score);
        }
    }
    std::vector<ContactMatch> best;
    for (const auto& [score, person] : scored) {
        if (score == highest) {
            best.push_back(*person);
        }
    }
    return best;
}

StaticContactNames::StaticContactNames(const std::map<std::string, std::string>& namesByHandle) {
    std::map<std::string, std::vector<std::string>> handlesByName;
    for (const auto& [handle, name] : namesByHandle) {  // ascending by handle
        // Two spellings with the same key share one entry here, and the later one overwrites the
        // name, yet both spellings stay in the person's handle list.
        names_.insert_or_assign(HandleKey::key(handle), name);
        handlesByName[name].push_back(handle);
    }
    for (auto& [name, handles] : handlesByName) {  // ascending by name
        all_.push_back(ContactMatch{name, std::move(handles)});
    }
}

std::optional<std::string> StaticContactNames::name(std::string_view handle) const {
    // Must use the same key function as the constructor, or stored handles would not be found.
    const auto it = names_.find(HandleKey::key(handle));
    if (it == names_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::vector<ContactMatch> StaticContactNames::contacts(std::string_view query) const {
    return bestMatches(all_, query);
}

}  // namespace orvell::messages
