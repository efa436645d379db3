/*
 * Loads the account's setup document into observables, and carries a person's yes or no to whoever
 * waits for it. load() catches standard exceptions from the request and publishes their text
 * instead of throwing. An approval gets its deadline at creation and gives its reply at most once.
 */
#include "app/model/AccountViewModels.hpp"

#include <algorithm>

namespace orvell::app {

AccountSetupViewModel::AccountSetupViewModel(OrvellAccountClient& client,
                                             std::function<std::optional<std::string>()> token)
    : client_(client), token_(std::move(token)) {}

Task<void> AccountSetupViewModel::load() {
    std::optional<std::string> token = token_ ? token_() : std::nullopt;
    if (!token) {
        setup.set(std::nullopt);
        co_return;
    }
    std::optional<std::string> failure;
    try {
        DeviceSetup document = co_await client_.deviceSetup(std::move(*token));
        setup.set(std::move(document));
        loadError.set(std::nullopt);
        co_return;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    loadError.set(std::move(failure));
}

SendApprovalViewModel::SendApprovalViewModel(MainLoop& loop, SendApprovalRequest request,
                                             UniqueFunction<void(bool)> reply)
    : id(UUID::random()),
      request(std::move(request)),
      deadline(loop.now() + waitFor(this->request.timeoutMilliseconds)),
      reply_(std::move(reply)) {}

MainLoop::Duration SendApprovalViewModel::waitFor(std::int64_t timeoutMilliseconds) {
    // 30000 ms gives 29 s; 1500 ms gives 0.5 s, which is raised to 1 s, as are zero and negative
    // timeouts.
    const double seconds = static_cast<double>(timeoutMilliseconds) / 1000.0 - 1.0;
    const double bounded = std::clamp(seconds, 1.0, static_cast<double>(kLongestWait.count()));
    return std::chrono::duration_cast<MainLoop::Duration>(std::chrono::duration<double>(bounded));
}

bool SendApprovalViewModel::answer(bool send) {
    if (!reply_) {
        return false;
    }
    // Emptied before the call, so an answer() made from inside the reply returns false instead of
    // replying twice.
    auto reply = std::move(reply_);
    reply_ = nullptr;
    hasReply.set(false);
    reply(send);
    return true;
}

}  // namespace orvell::app
