/*
 * Answers from a per-app history of timestamps whether an app may send now or text one more new
 * person, and pauses an app that sends in bursts. The two checks are const and only count. The two
 * record calls add the current time and drop times that left the day window, so a caller has to
 * record each send for later checks to see it. A pause set by record blocks check until resume
 * clears it, while checkNewPerson looks only at the new-people times. Sends and new-person texts
 * are kept in separate lists of the same entry.
 */
#include "connectors/messages/SendRateLimiter.hpp"

#include <algorithm>

namespace orvell::messages {

namespace {

// Scans the whole list, so the count stays right even if a clock change left the times out of
// order.
std::int64_t countInWindow(const std::vector<std::int64_t>& times, std::int64_t now,
                           std::int64_t window) {
    return std::count_if(times.begin(), times.end(),
                         [&](std::int64_t t) { return inWindow(t, now, window); });
}

// The day is the longest window counted here, so dropping older times cannot change a later hourly
// or burst count. The new time is added without a window test.
std::vector<std::int64_t> keptWithNow(const std::vector<std::int64_t>& times, std::int64_t now) {
    std::vector<std::int64_t> kept;
    kept.reserve(times.size() + 1);
    std::copy_if(times.begin(), times.end(), std::back_inserter(kept),
                 [&](std::int64_t t) { return inWindow(t, now, SendRateLimiter::dayWindow); });
    kept.push_back(now);
    return kept;
}

}  // namespace

std::optional<ConnectorError> SendRateLimiter::check(const std::string& agentId,
                                                     std::optional<std::int64_t> sendsPerHour,
                                                     std::optional<std::int64_t> sendsPerDay,
                                                     WallTime now) const {
    const std::int64_t nowMs = millisecondsSince1970(now);
    const auto it = agents_.find(agentId);
    if (it == agents_.end()) {
        // An app with no history has sent nothing, so only a limit of 0 or less can refuse it.
        if ((sendsPerHour && *sendsPerHour <= 0) || (sendsPerDay && *sendsPerDay <= 0)) {
            return ConnectorError::rateLimited("This app may not send messages right now.");
        }
        return std::nullopt;
    }
    const AgentSends& entry = it->second;
    // The pause comes before the limits and holds even when neither limit is set.
    if (entry.pausedAtMilliseconds) {
        return ConnectorError::rateLimited(
            "Sending is paused for this app after " + std::to_string(burstSize) +
            " messages in a minute. The person can resume it from Orvell on their Mac.");
    }
    // The send being asked about is not recorded yet, hence >=: with a limit of 3, two recent
    // sends pass and three refuse.
    if (sendsPerHour &&
        countInWindow(entry.sentAtMilliseconds, nowMs, hourWindow) >= *sendsPerHour) {
        return ConnectorError::rateLimited(
            "This app has sent its " + std::to_string(*sendsPerHour) + " messages for this hour.");
    }
    if (sendsPerDay && countInWindow(entry.sentAtMilliseconds, nowMs, dayWindow) >= *sendsPerDay) {
        return ConnectorError::rateLimited("This app has sent its " + std::to_string(*sendsPerDay) +
                                           " messages for today.");
    }
    return std::nullopt;
}

bool SendRateLimiter::record(const std::string& agentId, const std::string& name, WallTime now,
                             bool pausesOnBurst) {
    const std::int64_t nowMs = millisecondsSince1970(now);
    AgentSends& entry = agents_[agentId];
    entry.sentAtMilliseconds = keptWithNow(entry.sentAtMilliseconds, nowMs);
    // Counted after the new time was added, so four earlier sends in the last minute plus this one
    // reach the burst size of 5.
    const std::int64_t burst = countInWindow(entry.sentAtMilliseconds, nowMs, burstWindow);
    // An app already paused keeps its first pause time and gets false here, so one pause is
    // reported once.
    const bool pauses = !entry.pausedAtMilliseconds && pausesOnBurst && burst >= burstSize;
    if (pauses) {
        entry.pausedAtMilliseconds = nowMs;
    }
    entry.name = name;
    return pauses;
}

std::optional<ConnectorError> SendRateLimiter::checkNewPerson(const std::string& agentId,
                                                              std::optional<std::int64_t> perDay,
                                                              WallTime now) const {
    if (!perDay) {
        return std::nullopt;
    }
    // A limit of 0 or less is a standing ban rather than a used-up allowance, so it gets a
    // different error and needs no count.
    if (*perDay <= 0) {
        return ConnectorError::sendNotAllowed(
            "This app may not text people the person has no chat with.");
    }
    const std::int64_t nowMs = millisecondsSince1970(now);
    std::int64_t count = 0;
    if (const auto it = agents_.find(agentId);
        it != agents_.end() && it->second.newPeopleAtMilliseconds) {
        count = countInWindow(*it->second.newPeopleAtMilliseconds, nowMs, dayWindow);
    }
    if (count < *perDay) {
        return std::nullopt;
    }
    return ConnectorError::rateLimited("This app has texted its " + std::to_string(*perDay) +
                                       " new people for today.");
}

void SendRateLimiter::recordNewPerson(const std::string& agentId, const std::string& name,
                                      WallTime now) {
    const std::int64_t nowMs = millisecondsSince1970(now);
    auto [it, created] = agents_.try_emplace(agentId);
    AgentSends& entry = it->second;
    // Only an entry made by this call takes the name; record, by contrast, overwrites it on each
    // send.
    if (created) {
        entry.name = name;
    }
    entry.newPeopleAtMilliseconds =
        keptWithNow(entry.newPeopleAtMilliseconds.value_or(std::vector<std::int64_t>{}), nowMs);
}

std::vector<PausedAgent> SendRateLimiter::pausedAgents() const {
    std::vector<PausedAgent> paused;
    for (const auto& [agentId, entry] : agents_) {
        if (entry.pausedAtMilliseconds) {
            paused.push_back(PausedAgent{agentId, entry.name, *entry.pausedAtMilliseconds});
        }
    }
    // The map yields apps in order of id, and the stable sort keeps that order for equal pause
    // times.
    std::stable_sort(paused.begin(), paused.end(), [](const PausedAgent& a, const PausedAgent& b) {
        return a.pausedAtMilliseconds < b.pausedAtMilliseconds;
    });
    return paused;
}

void SendRateLimiter::resume(const std::string& agentId) {
    if (const auto it = agents_.find(agentId); it != agents_.end()) {
        // Past sends still count towards the hourly and daily limits after this.
        it->second.pausedAtMilliseconds.reset();
    }
}

}  // namespace orvell::messages
