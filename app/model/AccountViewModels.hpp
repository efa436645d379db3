#pragma once
// The small view models the application model keeps for its windows: the account's setup
// document, the list of messages sent on the person's behalf, and one pending request to approve
// an outgoing message. Main loop only.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/model/OrvellAccountClient.hpp"
#include "app/model/SentMessageLog.hpp"
#include "kit/protocol/setup/DeviceSetup.hpp"
#include "kit/protocol/xpc/SendApprovalRequest.hpp"
#include "kit/protocol/xpc/SentMessageRecord.hpp"
#include "platform/crypto/UUID.hpp"
#include "platform/runtime/MainLoop.hpp"
#include "platform/runtime/Observable.hpp"
#include "platform/runtime/Task.hpp"
#include "platform/runtime/UniqueFunction.hpp"

namespace orvell::app {

class AccountSetupViewModel {
public:
    // `token` answers the signed-in device's token, or none when signed out.
    AccountSetupViewModel(OrvellAccountClient& client,
                          std::function<std::optional<std::string>()> token);

    // Loads the setup document. Without a token it only clears `setup`; a failed load keeps the
    // last document and puts the failure's description in `loadError`.
    Task<void> load();

    Observable<std::optional<DeviceSetup>> setup;
    Observable<std::optional<std::string>> loadError;

private:
    OrvellAccountClient& client_;
    std::function<std::optional<std::string>()> token_;
};

class SentMessagesViewModel {
public:
    explicit SentMessagesViewModel(SentMessageLog log) : log(std::move(log)) {}

    // Newest first; the model sets it from the log.
    Observable<std::vector<SentMessageRecord>> records;
    SentMessageLog log;
};

class SendApprovalViewModel {
public:
    // The longest the application waits for the person, whatever the agent asks.
    static constexpr std::chrono::seconds kLongestWait = std::chrono::hours(24);

    SendApprovalViewModel(MainLoop& loop, SendApprovalRequest request,
                          UniqueFunction<void(bool)> reply);

    // One second before the agent stops waiting, never less than one second from creation
    // and never more than a day.
    static MainLoop::Duration waitFor(std::int64_t timeoutMilliseconds);

    // Calls the reply once, then clears it; false when it was already given.
    bool answer(bool send);

    UUID id;
    SendApprovalRequest request;
    // Set at creation, cleared after the first answer.
    Observable<bool> hasReply{true};
    MainLoop::TimePoint deadline;

private:
    UniqueFunction<void(bool)> reply_;
};

}  // namespace orvell::app
