/*
 * Carries commands to browser extensions that ask for work by long polling, and brings their
 * results back to the senders. A command goes straight to a waiting poll of its browser or else
 * into that browser's queue, which the next poll empties; its result is matched by command id.
 * Timers end polls and sends that get no answer. Whether a browser is connected is worked out from
 * its waiting polls and the time it was last seen. Nothing here takes a lock, so calls must not
 * overlap across threads.
 */
#include "connectors/browser/BrowserBroker.hpp"

#include <algorithm>

#include "platform/crypto/UUID.hpp"

namespace orvell::browser {

namespace {

// The connection checks go through this list, so a browser missing from it would never be listed
// as connected.
constexpr BrowserKind kAllBrowsers[] = {BrowserKind::safari, BrowserKind::chrome};

}  // namespace

// The broker must be owned by a shared_ptr, because its coroutines and timers use shared_from_this
// and weak_from_this.
std::shared_ptr<BrowserBroker> BrowserBroker::make(MainLoop& loop, Clock now) {
    return std::shared_ptr<BrowserBroker>(new BrowserBroker(loop, std::move(now)));
}

void BrowserBroker::setOnChange(std::function<void()> onChange) {
    onChange_ = std::move(onChange);
}

Task<BridgePollReply> BrowserBroker::poll(BridgePollRequest request) {
    // Keeps the broker alive while this coroutine is suspended.
    const std::shared_ptr<BrowserBroker> self = shared_from_this();
    const BrowserKind browser = request.browser;
    // Set before the comparison below, so that this browser already counts as connected there.
    lastSeen_[browser] = now_();
    if (request.extensionVersion) {
        versions_[browser] = *request.extensionVersion;
    }
    const std::set<BrowserKind> gone = compareConnected();
    // The comparison reports a departure only once. Those found here are kept for
    // noticeConnectionChange.
    unreportedDepartures_.insert(gone.begin(), gone.end());

    if (auto queued = queues_.find(browser); queued != queues_.end() && !queued->second.empty()) {
        // The reply takes the whole queue and leaves it empty, so no command is handed out twice.
        BridgePollReply reply{std::exchange(queued->second, {})};
        lastSeen_[browser] = now_();
        co_return reply;
    }
    // The wait comes from outside: bound it before it becomes a duration.
    const std::int64_t wait = std::clamp<std::int64_t>(request.waitMilliseconds, 0,
                                                       BridgePollRequest::maximumWaitMilliseconds);
    if (wait == 0) {
        lastSeen_[browser] = now_();
        co_return BridgePollReply{};
    }

    const std::string pollId = UUID::random().uppercaseString();
    OneShot<std::vector<ExtensionCommand>> answer;
    WaitingPoll& waiting = waitingPolls_[browser][pollId];
    waiting.answer = answer;
    // The timer holds only a weak pointer, so a pending poll time-out does not prolong the
    // broker's life.
    waiting.expiry =
        loop_.after(std::chrono::milliseconds(wait), [weak = weak_from_this(), browser, pollId] {
            if (auto broker = weak.lock()) {
                broker->expirePoll(browser, pollId);
            }
        });
    std::vector<ExtensionCommand> commands = co_await answer;
    // The waiting entry, which counted as a connection, is gone by now. The window until the next
    // poll therefore starts here and not at the poll's arrival.
    lastSeen_[browser] = now_();
    co_return BridgePollReply{std::move(commands)};
}

void BrowserBroker::expirePoll(BrowserKind browser, const std::string& pollId) {
    auto polls = waitingPolls_.find(browser);
    if (polls == waitingPolls_.end()) {
        return;
    }
    auto it = polls->second.find(pollId);
    if (it == polls->second.end()) {
        return;  // a command took it first
    }
    // The entry is erased before the answer is resolved, so nothing that runs as a result can find
    // it again.
    OneShot<std::vector<ExtensionCommand>> answer = it->second.answer;
    polls->second.erase(it);
    answer.resolve({});
}

void BrowserBroker::deliver(const ExtensionResult& result) {
    auto it = waitingResults_.find(result.commandId);
    if (it == waitingResults_.end()) {
        return;  // never sent, answered already, or timed out
    }
    OneShot<ExtensionResult> answer = it->second.answer;
    waitingResults_.erase(it);  // cancels the time-out
    answer.resolve(result);
}

Task<ExtensionResult> BrowserBroker::send(std::string action, JSONObject arguments, BrowserKind to,
                                          MainLoop::Duration timeout) {
    const std::shared_ptr<BrowserBroker> self = shared_from_this();
    const std::string commandId = UUID::random().uppercaseString();
    OneShot<ExtensionResult> answer;
    // Registered before the command leaves, so that even a quick result finds its sender.
    WaitingSend& waiting = waitingResults_[commandId];
    waiting.answer = answer;

    ExtensionCommand command{commandId, std::move(action), std::move(arguments)};
    auto polls = waitingPolls_.find(to);
    if (polls != waitingPolls_.end() && !polls->second.empty()) {
        // One poll gets the command; the browser's other polls go on waiting.
        auto first = polls->second.begin();
        OneShot<std::vector<ExtensionCommand>> poll = first->second.answer;
        polls->second.erase(first);  // cancels the poll's expiry
        poll.resolve({std::move(command)});
    } else {
        queues_[to].push_back(std::move(command));
    }
    waiting.expiry = loop_.after(timeout, [weak = weak_from_this(), commandId, to] {
        if (auto broker = weak.lock()) {
            broker->expireCommand(commandId, to);
        }
    });
    co_return co_await answer;
}

void BrowserBroker::expireCommand(const std::string& commandId, BrowserKind browser) {
    if (auto queue = queues_.find(browser); queue != queues_.end()) {
        // A command still queued must not reach the extension once its sender has been told of the
        // time-out.
        std::erase_if(queue->second, [&](const ExtensionCommand& command) {
            return command.commandId == commandId;
        });
    }
    auto it = waitingResults_.find(commandId);
    if (it == waitingResults_.end()) {
        return;  // its result came first
    }
    OneShot<ExtensionResult> answer = it->second.answer;
    waitingResults_.erase(it);
    answer.resolve(
        ExtensionResult{commandId, false, std::nullopt,
                        ExtensionFailure{std::string(timeoutCode), std::string(timeoutMessage)}});
}

// A waiting poll is enough, however long ago it arrived. Otherwise the last sign of life must be
// less than connectedWindow old; exactly that age no longer counts.
bool BrowserBroker::passesConnectedRule(BrowserKind browser, TimePoint now) const {
    if (auto polls = waitingPolls_.find(browser);
        polls != waitingPolls_.end() && !polls->second.empty()) {
        return true;
    }
    auto seen = lastSeen_.find(browser);
    return seen != lastSeen_.end() && now - seen->second < connectedWindow;
}

bool BrowserBroker::isConnected(BrowserKind browser) const {
    return passesConnectedRule(browser, now_());
}

std::vector<BrowserKind> BrowserBroker::connectedBrowsers() const {
    const TimePoint now = now_();
    std::vector<BrowserKind> connected;
    for (BrowserKind browser : kAllBrowsers) {
        if (passesConnectedRule(browser, now)) {
            connected.push_back(browser);
        }
    }
    auto seenAt = [this](BrowserKind browser) {
        auto seen = lastSeen_.find(browser);
        // A browser never seen sorts last.
        return seen == lastSeen_.end() ? TimePoint::min() : seen->second;
    };
    // The most recently seen comes first, and ties keep the order of kAllBrowsers.
    std::stable_sort(connected.begin(), connected.end(),
                     [&](BrowserKind a, BrowserKind b) { return seenAt(a) > seenAt(b); });
    return connected;
}

std::optional<std::string> BrowserBroker::extensionVersion(BrowserKind browser) const {
    auto it = versions_.find(browser);
    if (it == versions_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Returns the departures since the previous call, including those that polls came across in
// between, and then forgets them.
std::set<BrowserKind> BrowserBroker::noticeConnectionChange() {
    std::set<BrowserKind> gone = compareConnected();
    gone.insert(unreportedDepartures_.begin(), unreportedDepartures_.end());
    unreportedDepartures_.clear();
    return gone;
}

std::set<BrowserKind> BrowserBroker::compareConnected() {
    const TimePoint now = now_();
    std::set<BrowserKind> connected;
    for (BrowserKind browser : kAllBrowsers) {
        if (passesConnectedRule(browser, now)) {
            connected.insert(browser);
        }
    }
    if (connected == lastConnected_) {
        return {};
    }
    std::set<BrowserKind> gone;
    for (BrowserKind browser : lastConnected_) {
        if (!connected.contains(browser)) {
            gone.insert(browser);
        }
    }
    // Stored before the callback runs, so a callback that asks again finds no change and does not
    // set off another one.
    lastConnected_ = std::move(connected);
    if (onChange_) {
        onChange_();
    }
    return gone;
}

// A command in a queue counts twice, once there and once as a send awaiting its result.
std::size_t BrowserBroker::waitingCount() const {
    std::size_t count = waitingResults_.size();
    for (const auto& [browser, polls] : waitingPolls_) {
        count += polls.size();
    }
    for (const auto& [browser, queue] : queues_) {
        count += queue.size();
    }
    return count;
}

}  // namespace orvell::browser
