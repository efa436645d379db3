/*
 * A coroutine polls the broker over and over; each command it gets is answered from the table
 * through the broker's loop and then recorded.
 */
#include "tests/support/FakeBrowserExtension.hpp"

namespace orvell::testing {

Task<void> FakeBrowserExtension::pollLoop(FakeBrowserExtension* self) {
    for (;;) {
        // Built before the co_await: g++ 12 destroys a braced argument there badly when the
        // poll is cancelled.
        BridgePollRequest request{self->browser_, self->version_,
                                  BridgePollRequest::maximumWaitMilliseconds};
        BridgePollReply reply = co_await self->broker_->poll(std::move(request));
        for (ExtensionCommand& command : reply.commands) {
            // Must come before the move, which may empty the command.
            self->respond(command);
            self->commands_.push_back(std::move(command));
        }
    }
}

void FakeBrowserExtension::respond(const ExtensionCommand& command) {
    auto it = answers_.find(command.action);
    if (it == answers_.end()) {
        return;  // no answer for this action: silent
    }
    const Answer& answer = it->second;
    if (answer.silent) {
        return;
    }
    // A copy, because one table entry can answer many commands, each under its own id.
    ExtensionResult result = answer.result;
    result.commandId = command.commandId;
    // Replaces any value preset in the result.
    if (answer.makeValue) {
        result.value = answer.makeValue(command.arguments);
    }
    // Weak, so a scheduled answer doesn't keep the broker alive; it is dropped if the broker has
    // gone.
    std::weak_ptr<browser::BrowserBroker> weak = broker_;
    auto deliver = [weak, result = std::move(result)] {
        if (auto broker = weak.lock()) {
            broker->deliver(result);
        }
    };
    if (answer.delay > MainLoop::Duration::zero()) {
        broker_->loop().after(answer.delay, std::move(deliver));
    } else {
        broker_->loop().post(std::move(deliver));
    }
}

}  // namespace orvell::testing
