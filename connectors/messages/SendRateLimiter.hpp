#pragma once

// SendRateLimiter: per app, the times of its sends and of its texts to new people over the last
// day, and whether a burst paused its sending. It answers whether the app may send now (hourly and
// daily limits, the pause) and whether it may text one more new person today, and records sends;
// with the app's rules asking for it, the 5th send within a minute pauses the app until the person
// resumes it.
//
// A plain value kept in the connector's saved state (member "rateLimiter"); the state store's lock
// guards it. Windows count a time t when t > now − window. Times are milliseconds since 1970;
// every sum and difference saturates, so damaged times or huge limits never overflow.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connectors/messages/Milliseconds.hpp"
#include "kit/protocol/connector/ConnectorError.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/protocol/xpc/ConnectorLocalStatus.hpp"

namespace orvell::messages {

class SendRateLimiter {
public:
    static constexpr std::int64_t hourWindow = 3'600'000;
    static constexpr std::int64_t dayWindow = 86'400'000;  // also how long times are kept
    static constexpr std::int64_t burstWindow = 60'000;
    static constexpr std::int64_t burstSize = 5;  // sends within burstWindow, the newest included

    // One app's history; only the limiter makes and changes these.
    struct AgentSends {
        std::vector<std::int64_t> sentAtMilliseconds;  // oldest first
        std::optional<std::int64_t> pausedAtMilliseconds;
        std::string name;
        std::optional<std::vector<std::int64_t>> newPeopleAtMilliseconds;

        bool operator==(const AgentSends&) const = default;

        static constexpr auto jsonFields() {
            return std::tuple{
                field("sentAtMilliseconds", &AgentSends::sentAtMilliseconds),
                field("pausedAtMilliseconds", &AgentSends::pausedAtMilliseconds),
                field("name", &AgentSends::name),
                field("newPeopleAtMilliseconds", &AgentSends::newPeopleAtMilliseconds),
            };
        }
    };

    // None when the app may send now; else RATE_LIMITED with the reason. Changes nothing.
    std::optional<ConnectorError> check(const std::string& agentId,
                                        std::optional<std::int64_t> sendsPerHour,
                                        std::optional<std::int64_t> sendsPerDay,
                                        WallTime now) const;

    // Records one send (dropping times older than a day); true exactly when it paused the app.
    bool record(const std::string& agentId, const std::string& name, WallTime now,
                bool pausesOnBurst);

    // None when the app may text one more person it has no chat with; else SEND_NOT_ALLOWED (a
    // limit of 0 or less) or RATE_LIMITED. Changes nothing.
    std::optional<ConnectorError> checkNewPerson(const std::string& agentId,
                                                 std::optional<std::int64_t> perDay,
                                                 WallTime now) const;

    // Records one text to a new person. An app recorded before keeps the name it had.
    void recordNewPerson(const std::string& agentId, const std::string& name, WallTime now);

    // Every paused app, earliest pause first.
    std::vector<PausedAgent> pausedAgents() const;

    // Lifts the app's pause; its send times stay.
    void resume(const std::string& agentId);

    const std::map<std::string, AgentSends>& agents() const { return agents_; }

    bool operator==(const SendRateLimiter&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{field("agents", &SendRateLimiter::agents_)};
    }

private:
    std::map<std::string, AgentSends> agents_;
};

}  // namespace orvell::messages
