#pragma once

// BrowserBroker: where the connector's tools meet the browser extensions. A tool sends one
// command to one browser and waits for its result; the extensions long-poll for commands and
// deliver results. The broker also decides which browsers count as connected and says when that
// set changes. It lives on one MainLoop: every operation runs on the loop's thread, and `poll`
// and `send` suspend there. Every waiter is resumed exactly once, by its answer or its time-out,
// whichever comes first; the other path's timer is cancelled. Nothing is kept on disk.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/protocol/connector/BrowserKind.hpp"
#include "kit/protocol/json/JSONValue.hpp"
#include "kit/protocol/xpc/BridgePollRequest.hpp"
#include "kit/protocol/xpc/ExtensionCommand.hpp"
#include "kit/protocol/xpc/ExtensionResult.hpp"
#include "platform/runtime/MainLoop.hpp"
#include "platform/runtime/OneShot.hpp"
#include "platform/runtime/Task.hpp"

namespace orvell::browser {

class BrowserBroker : public std::enable_shared_from_this<BrowserBroker> {
public:
    using TimePoint = MainLoop::TimePoint;
    using Clock = std::function<TimePoint()>;

    // A browser whose last poll activity lies less than this far back still counts as connected.
    static constexpr std::chrono::seconds connectedWindow{40};
    // "TIMEOUT" and its message: the result of a send that no delivery answered in time.
    static constexpr std::string_view timeoutCode = "TIMEOUT";
    static constexpr std::string_view timeoutMessage = "The browser didn't answer in time.";

    // `now` is the clock of the connected rule; waits and time-outs follow `loop`'s timers.
    static std::shared_ptr<BrowserBroker> make(MainLoop& loop, Clock now);

    BrowserBroker(const BrowserBroker&) = delete;
    BrowserBroker& operator=(const BrowserBroker&) = delete;

    MainLoop& loop() const { return loop_; }

    // Called (on the loop, after the new set is stored) whenever the connected set changes.
    void setOnChange(std::function<void()> onChange);

    // One long poll of an extension: the browser's queued commands at once, or the first command
    // sent while it waits, or none once its wait (clamped to 0..25,000 ms) runs out.
    Task<BridgePollReply> poll(BridgePollRequest request);

    // A result of an extension: resumes the send waiting for it; any other result is dropped.
    void deliver(const ExtensionResult& result);

    // Hands a command to `to` and waits for its result, or for the TIMEOUT result after
    // `timeout`. Never fails; a browser that is not connected gets its command queued.
    Task<ExtensionResult> send(std::string action, JSONObject arguments, BrowserKind to,
                               MainLoop::Duration timeout);

    bool isConnected(BrowserKind browser) const;
    // Connected browsers, the most recently seen first (Safari first on equal times).
    std::vector<BrowserKind> connectedBrowsers() const;
    // The version the browser's polls last reported.
    std::optional<std::string> extensionVersion(BrowserKind browser) const;
    // Compares the connected set with the one of the last notice; on a change stores it, calls
    // the change callback and answers the browsers that went away. A departure that a poll's own
    // notice found is kept and answered by the next call here, so the connector's sweep learns
    // of every browser that went away, whoever noticed it first.
    std::set<BrowserKind> noticeConnectionChange();

    // Polls and sends still waiting, and commands still queued.
    std::size_t waitingCount() const;

private:
    struct WaitingPoll {
        OneShot<std::vector<ExtensionCommand>> answer;
        ScopedTimer expiry;
    };
    struct WaitingSend {
        OneShot<ExtensionResult> answer;
        ScopedTimer expiry;
    };

    BrowserBroker(MainLoop& loop, Clock now) : loop_(loop), now_(std::move(now)) {}

    void expirePoll(BrowserKind browser, const std::string& pollId);
    void expireCommand(const std::string& commandId, BrowserKind browser);
    bool passesConnectedRule(BrowserKind browser, TimePoint now) const;
    std::set<BrowserKind> compareConnected();

    MainLoop& loop_;
    std::map<BrowserKind, std::vector<ExtensionCommand>> queues_;
    std::map<BrowserKind, std::map<std::string, WaitingPoll>> waitingPolls_;
    std::map<std::string, WaitingSend> waitingResults_;
    std::map<BrowserKind, TimePoint> lastSeen_;
    std::map<BrowserKind, std::string> versions_;
    std::set<BrowserKind> lastConnected_;
    // Browsers that went away by a poll's notice, not yet answered to a caller.
    std::set<BrowserKind> unreportedDepartures_;
    Clock now_;
    std::function<void()> onChange_;
};

}  // namespace orvell::browser
