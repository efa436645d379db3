#pragma once

// The reply block of a method on a connection between the application and an agent.
//
// The side that serves a method calls its reply exactly once. Copies share one state, so the
// reply can travel through queues and captures; only the first call of any copy reaches the
// caller, later calls do nothing. A reply made from an empty function does nothing.

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace orvell {

template <class... Args>
class XPCReply {
public:
    XPCReply() = default;
    explicit XPCReply(std::function<void(Args...)> deliver)
        : state_(std::make_shared<State>(std::move(deliver))) {}

    void operator()(Args... args) const {
        if (!state_ || state_->called.exchange(true)) {
            return;
        }
        // Only the winner touches the function; it is released once called.
        auto deliver = std::move(state_->deliver);
        if (deliver) {
            deliver(std::forward<Args>(args)...);
        }
    }

    // Whether any copy has been called.
    bool wasCalled() const { return state_ && state_->called.load(); }

private:
    struct State {
        explicit State(std::function<void(Args...)> d) : deliver(std::move(d)) {}
        std::atomic<bool> called{false};
        std::function<void(Args...)> deliver;
    };
    std::shared_ptr<State> state_;
};

}  // namespace orvell
