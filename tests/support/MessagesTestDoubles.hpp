#pragma once

// Stand-ins for what the Messages agent gives its connector, for tests: the connector's clock on
// a virtual-time loop (a pause moves the loop on, running its timers), a delegate that keeps what
// it is told, an approver that answers as told (and may let time pass first), and contacts given
// as a plain list.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/messages/ContactNameResolving.hpp"
#include "connectors/messages/HandleKey.hpp"
#include "connectors/messages/MessagesClock.hpp"
#include "connectors/messages/MessagesConnectorInterfaces.hpp"
#include "platform/runtime/ManualLoop.hpp"

namespace orvell::testing {

class LoopClock final : public messages::MessagesClock {
public:
    explicit LoopClock(ManualLoop& loop) : loop_(loop) {}
    messages::WallTime now() const override { return loop_.wallNow(); }
    SteadyTime steadyNow() const override { return loop_.now(); }
    void sleepFor(Duration duration) override { loop_.advance(duration); }

private:
    ManualLoop& loop_;
};

class RecordingDelegate final : public messages::MessagesConnectorDelegate {
public:
    void connectorDidEmitEvent(const EventFrame& event) override { events.push_back(event); }
    void connectorDidChange() override { ++changes; }
    void connectorDidSend(const SentMessageRecord& record) override { sends.push_back(record); }

    std::vector<EventFrame> events;
    int changes = 0;
    std::vector<SentMessageRecord> sends;
};

class ScriptedApprover final : public messages::SendApproving {
public:
    bool approveSend(const SendApprovalRequest& request) override {
        requests.push_back(request);
        return answer ? answer(request) : true;
    }

    std::function<bool(const SendApprovalRequest&)> answer;
    std::vector<SendApprovalRequest> requests;
};

// Every person in `people` whose name contains the query (case as written) matches, in order.
class ListedContacts final : public messages::ContactNameResolving {
public:
    explicit ListedContacts(std::vector<messages::ContactMatch> people)
        : people_(std::move(people)) {}

    std::optional<std::string> name(std::string_view handle) const override {
        const std::string key = messages::HandleKey::key(handle);
        for (const auto& person : people_) {
            for (const auto& own : person.handles) {
                if (messages::HandleKey::key(own) == key) {
                    return person.name;
                }
            }
        }
        return std::nullopt;
    }
    std::vector<messages::ContactMatch> contacts(std::string_view query) const override {
        std::vector<messages::ContactMatch> found;
        for (const auto& person : people_) {
            if (person.name.find(query) != std::string::npos) {
                found.push_back(person);
            }
        }
        return found;
    }

private:
    std::vector<messages::ContactMatch> people_;
};

}  // namespace orvell::testing
