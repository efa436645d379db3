#pragma once

// A browser extension for tests: it long-polls a broker for one browser, as the bridge does, and
// delivers an answer to each command from a table kept per action: a value, a failure (code and
// message), any raw result, an answer after a delay, or no answer at all. It records every
// command it received. Runs on the broker's loop; stops when destroyed.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connectors/browser/BrowserBroker.hpp"
#include "platform/runtime/Task.hpp"

namespace orvell::testing {

class FakeBrowserExtension {
public:
    struct Answer {
        // The result to deliver; its commandId is filled in.
        ExtensionResult result;
        MainLoop::Duration delay{0};
        bool silent = false;
        // When set, makes the value from the command's arguments.
        std::function<JSONValue(const JSONObject&)> makeValue;
    };

    static Answer value(JSONValue value, MainLoop::Duration delay = {}) {
        Answer answer = raw({"", true, std::move(value), std::nullopt});
        answer.delay = delay;
        return answer;
    }
    static Answer valueFrom(std::function<JSONValue(const JSONObject&)> make) {
        Answer answer = raw({"", true, std::nullopt, std::nullopt});
        answer.makeValue = std::move(make);
        return answer;
    }
    static Answer failure(std::string code, std::string message) {
        return raw(
            {"", false, std::nullopt, ExtensionFailure{std::move(code), std::move(message)}});
    }
    static Answer raw(ExtensionResult result) {
        Answer answer;
        answer.result = std::move(result);
        return answer;
    }
    static Answer silence() {
        Answer answer;
        answer.silent = true;
        return answer;
    }

    FakeBrowserExtension(std::shared_ptr<browser::BrowserBroker> broker, BrowserKind browser,
                         std::optional<std::string> version = "1.0")
        : broker_(std::move(broker)),
          browser_(browser),
          version_(std::move(version)),
          scope_(broker_->loop()) {}

    // Starts polling (from the loop's next turn).
    void start() { scope_.spawn(pollLoop(this)); }
    // Stops polling; answers already scheduled still go out.
    void stop() { scope_.cancelAll(); }

    void answer(const std::string& action, Answer answer) { answers_[action] = std::move(answer); }

    const std::vector<ExtensionCommand>& commands() const { return commands_; }
    // The commands of one action, in the order received.
    std::vector<ExtensionCommand> commands(const std::string& action) const {
        std::vector<ExtensionCommand> out;
        for (const ExtensionCommand& command : commands_) {
            if (command.action == action) {
                out.push_back(command);
            }
        }
        return out;
    }
    void clearCommands() { commands_.clear(); }

private:
    static Task<void> pollLoop(FakeBrowserExtension* self);
    void respond(const ExtensionCommand& command);

    std::shared_ptr<browser::BrowserBroker> broker_;
    BrowserKind browser_;
    std::optional<std::string> version_;
    std::map<std::string, Answer> answers_;
    std::vector<ExtensionCommand> commands_;
    TaskScope scope_;
};

}  // namespace orvell::testing
