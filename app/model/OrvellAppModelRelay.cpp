// OrvellAppModel: the frames from the service, the relay of calls, events and rules, and hello.
#include <utility>

#include "app/model/OrvellAppModel.hpp"
#include "kit/protocol/connector/ConnectorError.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"

namespace orvell::app {

// Policies and acks for a connector without a slot are dropped. A call is different: it is spawned
// in any case, because relayCall owes the service a result even then.
void OrvellAppModel::handleFrame(WorkerFrame frame) {
    switch (frame.kind()) {
        case WorkerFrame::Kind::welcome: {
            const WelcomeFrame& welcome = *frame.ifWelcome();
            connection_.set(ConnectionStatus::connected());
            if (reconnectAttempt_ != 0) {
                reconnectAttempt_ = 0;
            }
            // Every slot, on or off, replays once at its next policies frame.
            for (const std::shared_ptr<ConnectorSlot>& slot : slots_) {
                // Two layers: the outer optional says that a replay is due, the inner one holds
                // the last event id, which may be missing. A welcome without an id for this
                // connector therefore still sets off a replay.
                slot->replayAfter.set(
                    std::optional<std::optional<std::string>>(welcome.lastEventIdFor(slot->id())));
            }
            const AccountState& state = account();
            // The service's label wins. It is changed in a copy of the credentials, so the rest of
            // them stays as it was.
            if (state.isSignedIn() && state.credentials->accountLabel != welcome.accountLabel) {
                DeviceCredentials renamed = *state.credentials;
                renamed.accountLabel = welcome.accountLabel;
                try {
                    credentialStore_.save(renamed);
                } catch (const std::exception&) {
                    // The label shown still follows the service; the stored one stays.
                }
                setAccount(AccountState::signedIn(std::move(renamed)));
            }
            log_.info("Connected to Orvell");
            break;
        }
        case WorkerFrame::Kind::policies: {
            const ConnectorPoliciesFrame<>& policies = *frame.ifPolicies();
            std::shared_ptr<ConnectorSlot> target = slot(policies.connector);
            if (!target) {
                return;
            }
            // Kept before the push, so that an agent restarting meanwhile is given the new rules.
            target->lastPolicies.set(policies);
            tasks_.spawn(pushPolicies(policies, std::move(target)));
            break;
        }
        case WorkerFrame::Kind::call:
            lastCallAt_ = platform_.loop.now();
            tasks_.spawn(relayCall(*frame.ifCall()));
            break;
        case WorkerFrame::Kind::ack: {
            const AckFrame& ack = *frame.ifAck();
            if (std::shared_ptr<ConnectorSlot> target = slot(ack.connector)) {
                target->client()->acknowledgeEvent(ack.eventId);
            }
            break;
        }
        case WorkerFrame::Kind::pong:
            break;
    }
}

// Rules first, then the replay, then the local status: replayed events are asked for after the new
// rules were sent, and the status read is the one after both.
Task<void> OrvellAppModel::pushPolicies(ConnectorPoliciesFrame<> frame,
                                        std::shared_ptr<ConnectorSlot> slot) {
    const std::shared_ptr<ConnectorClient> client = slot->client();
    Task<bool> push = client->setPolicies(ConnectorPayload::encode(frame));
    (void)co_await std::move(push);

    if (std::optional<std::optional<std::string>> replay = slot->replayAfter.get()) {
        // Cleared before the wait: after a welcome with the id 17, the first policies frame
        // replays from 17, and one arriving during that replay finds nothing due.
        slot->replayAfter.set(std::nullopt);
        Task<bool> asked = client->replayEvents(std::move(*replay));
        (void)co_await std::move(asked);
    }

    Task<std::optional<ConnectorLocalStatus>> read = client->localStatus();
    if (std::optional<ConnectorLocalStatus> status = co_await std::move(read)) {
        slot->localStatus.set(std::move(*status));
    }
}

Task<void> OrvellAppModel::relayCall(CallFrame call) {
    std::shared_ptr<ConnectorSlot> target = slot(call.connector);
    // Starts as a paused failure, so the service gets an answer even when the slot is missing or
    // off and no agent is asked.
    ResultFrame result{call.id, CallOutcome::failure(ConnectorError::paused().failure())};
    if (target && target->isOn()) {
        const std::shared_ptr<ConnectorClient> client = target->client();
        Task<ResultFrame> asked = client->call(call);
        result = co_await std::move(asked);
    }
    // Whatever id the agent answered under, the service hears the call's own.
    result.id = call.id;
    deviceConnection_->send(MacFrame::result(result));
    activity_.record(call, result.outcome);
}

void OrvellAppModel::connectorEmittedEvent(EventFrame event) {
    if (connection().kind != ConnectionStatus::Kind::connected) {
        return;  // the replay after the next welcome brings it
    }
    std::shared_ptr<ConnectorSlot> source = slot(event.connector);
    // A connector that isn't on passes on no events, even if its agent still emits them.
    if (!source || !source->isOn()) {
        return;
    }
    deviceConnection_->send(MacFrame::event(std::move(event)));
}

// Each hello carries the whole state, so callers needn't say what changed. While the connection is
// closed the call does nothing; connectionOpened sends a hello once there is a connection.
void OrvellAppModel::sendHello() {
    if (!deviceConnection_->isOpen()) {
        return;
    }
    HelloFrame hello;
    hello.appVersion = platform_.bundle.shortVersion().value_or("0");
    hello.osVersion = ServerConfiguration::osVersion();
    hello.connectors = helloConnectors();
    hello.appleAccount = appleAccount_;
    deviceConnection_->send(MacFrame::hello(std::move(hello)));
}

std::vector<ConnectorManifest> OrvellAppModel::helloConnectors() const {
    std::vector<ConnectorManifest> connectors;
    for (const std::shared_ptr<ConnectorSlot>& slot : slots_) {
        const std::optional<ConnectorManifest>& manifest = slot->manifest.get();
        if (!manifest) {
            continue;
        }
        ConnectorManifest reported = *manifest;
        // The state is rewritten in the copy, not in the slot: wanted but not on reports
        // needsPermission, neither wanted nor on reports paused, and a slot that is on keeps the
        // manifest's own state.
        if (!slot->isOn()) {
            reported.state =
                slot->isWanted() ? ConnectorState::needsPermission : ConnectorState::paused;
        }
        connectors.push_back(std::move(reported));
    }
    return connectors;
}

bool OrvellAppModel::isQuiet() const {
    // Quiet before the first call, too. The limit itself isn't quiet yet: if kQuietAfter were 60
    // seconds, 60 would give false and 61 true.
    return !lastCallAt_ || platform_.loop.now() - *lastCallAt_ > kQuietAfter;
}

}  // namespace orvell::app
