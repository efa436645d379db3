#pragma once

// Where an agent's endpoint does the work of each method: the one row of the agents' table that
// each agent program passes to the template.

#include <optional>

#include "kit/protocol/connector/ConnectorID.hpp"
#include "kit/protocol/connector/ConnectorManifest.hpp"

namespace orvell {

enum class EndpointWork {
    // A work item on the agent's serial queue calls the connector.
    agentQueue,
    // A work item on the agent's second serial queue (the Files agent's settings queue).
    settingsQueue,
    // A work item on the shared pool, beside the serial queue.
    sharedPool,
    // A task on the agent's main loop, for connectors that answer later (the Browser's).
    loopTask,
    // The thread that delivered the message answers at once without the connector: replay and
    // resume reply with no value, acknowledgement does nothing, local settings answer {} and a
    // permission request "UNKNOWN". For the methods that need the connector it means agentQueue.
    answerAtOnce,
};

struct EndpointTable {
    EndpointWork manifest = EndpointWork::agentQueue;
    EndpointWork setPolicies = EndpointWork::agentQueue;
    EndpointWork call = EndpointWork::agentQueue;
    EndpointWork diagnostics = EndpointWork::agentQueue;
    EndpointWork replayEvents = EndpointWork::agentQueue;
    EndpointWork acknowledgeEvent = EndpointWork::agentQueue;
    EndpointWork localStatus = EndpointWork::agentQueue;
    EndpointWork resumeSending = EndpointWork::answerAtOnce;
    EndpointWork requestPermission = EndpointWork::sharedPool;
    EndpointWork localSettings = EndpointWork::answerAtOnce;

    // Whether every client hears connectorDidChange after a permission answer, and, when set,
    // only after an answer about this kind.
    bool changeAfterPermission = true;
    std::optional<PermissionKind> changeOnlyAfterKind;

    // Each agent's row.
    static EndpointTable forConnector(ConnectorID connector);
};

}  // namespace orvell
