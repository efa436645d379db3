#pragma once

// ScriptedScriptHost: a ScriptHost that answers each handler with what the test gave it (a value,
// an error, a script that did not load or compile; by default an empty answer) and records every
// call with its source and arguments, in order.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scripting/ScriptHost.hpp"

namespace orvell::testing {

class ScriptedScriptHost final : public ScriptHost {
public:
    struct Call {
        std::string source;
        std::string handler;
        std::vector<std::string> arguments;
    };

    void answer(const std::string& handler, ScriptRun run) {
        std::lock_guard lock(mutex_);
        answers_[handler] = std::move(run);
    }
    void answerValue(const std::string& handler, ScriptValue value) {
        answer(handler, ScriptRun::done(std::move(value)));
    }
    // Every handler without an answer of its own gets this one.
    void answerEverything(ScriptRun run) {
        std::lock_guard lock(mutex_);
        fallback_ = std::move(run);
    }
    void setAutomation(PermissionStatus status) {
        std::lock_guard lock(mutex_);
        automation_ = status;
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<bool> automationAsks() const {
        std::lock_guard lock(mutex_);
        return asks_;
    }

    ScriptRun run(std::string_view source, std::string_view handler,
                  const std::vector<std::string>& arguments) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::string(source), std::string(handler), arguments});
        const auto it = answers_.find(std::string(handler));
        return it == answers_.end() ? fallback_ : it->second;
    }

    PermissionStatus automationStatus(std::string_view, bool ask) override {
        std::lock_guard lock(mutex_);
        asks_.push_back(ask);
        return automation_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, ScriptRun> answers_;
    ScriptRun fallback_ = ScriptRun::done();
    PermissionStatus automation_ = PermissionStatus::granted;
    std::vector<Call> calls_;
    std::vector<bool> asks_;
};

}  // namespace orvell::testing
