#pragma once

// One connector's policies for every calling app, as the service pushes them. On the wire, in the
// frame codec and in the application the rules stay JSONValues; a connector reads them as its own
// rule set with decodingRules<R>().

#include <vector>

#include "kit/protocol/connector/ConnectorID.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/protocol/policy/AgentPolicy.hpp"

namespace orvell {

template <class Rules = JSONValue>
struct ConnectorPoliciesFrame {
    ConnectorID connector = ConnectorID::messages;
    std::vector<AgentPolicy<Rules>> agents;

    // The same frame with every agent's rules read as R; throws JsonReadError (naming the agent's
    // index) when any agent's rules don't fit, so no agent's rules are taken then.
    template <class R>
    ConnectorPoliciesFrame<R> decodingRules() const {
        return fromJson<ConnectorPoliciesFrame<R>>(toJson(*this));
    }

    bool operator==(const ConnectorPoliciesFrame&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("connector", &ConnectorPoliciesFrame::connector),
            field("agents", &ConnectorPoliciesFrame::agents),
        };
    }
};

}  // namespace orvell
