#pragma once

// The contract of a rule set that a connector keeps in a HeldPolicyBook.
//
// A conforming rule set is a plain value (copyable, safe to hand to another thread) with a JSON
// form and equality, and a static `defaults`: the rules that apply to every key a policy leaves
// out. Conformance is declared, not inferred: the type says `static constexpr bool
// isConnectorRuleSet = true;`. MessagesRules reads and writes the same way but does not declare
// it, because the Messages connector keeps its policies in a book of its own.

#include <concepts>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

template <class R>
concept ConnectorRuleSet = std::semiregular<R> && std::equality_comparable<R> &&
    requires(const R& rules, const JSONValue& value, const JsonPath& path) {
    { JsonCodec<R>::read(value, path) } -> std::same_as<R>;
    { JsonCodec<R>::write(rules) } -> std::same_as<JSONValue>;
    { R::defaults } -> std::convertible_to<const R&>;
    requires R::isConnectorRuleSet;
};

}  // namespace orvell
