/*
 * Gives each connector its row of work places by starting from the header's defaults and
 * overriding only the columns that differ. The service takes the row when it is built and shares
 * it with its endpoints, so a change here alters which thread calls the connector.
 */
#include "agents/common/EndpointTable.hpp"

namespace orvell {

EndpointTable EndpointTable::forConnector(ConnectorID connector) {
    EndpointTable table;
    switch (connector) {
        case ConnectorID::messages:
            table.resumeSending = EndpointWork::agentQueue;
            table.localSettings = EndpointWork::sharedPool;
            break;
        case ConnectorID::reminders:
        case ConnectorID::photos:
            break;
        case ConnectorID::notes:
            table.replayEvents = EndpointWork::answerAtOnce;
            table.acknowledgeEvent = EndpointWork::answerAtOnce;
            break;
        case ConnectorID::files:
            table.replayEvents = EndpointWork::answerAtOnce;
            table.acknowledgeEvent = EndpointWork::answerAtOnce;
            // Naming settingsQueue in a row is what makes the service create that second queue.
            table.requestPermission = EndpointWork::settingsQueue;
            table.localSettings = EndpointWork::settingsQueue;
            table.changeAfterPermission = false;
            break;
        case ConnectorID::browser:
            // resumeSending and localSettings aren't set here, so they keep the default and are
            // answered without the connector.
            table.manifest = EndpointWork::loopTask;
            table.setPolicies = EndpointWork::loopTask;
            table.call = EndpointWork::loopTask;
            table.diagnostics = EndpointWork::loopTask;
            table.replayEvents = EndpointWork::answerAtOnce;
            table.acknowledgeEvent = EndpointWork::answerAtOnce;
            table.localStatus = EndpointWork::loopTask;
            table.requestPermission = EndpointWork::loopTask;
            table.changeOnlyAfterKind = PermissionKind::browserExtension;
            break;
    }
    return table;
}

}  // namespace orvell
