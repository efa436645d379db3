#pragma once

// AnswerOnce<T>: a reply callback that runs at most once, whoever answers first (the reply
// block or the error handler, racing on different threads). The callback runs outside the
// lock, so it may call back into whoever answered.

#include <functional>
#include <mutex>
#include <utility>

namespace orvell {

template <class T>
class AnswerOnce {
public:
    explicit AnswerOnce(std::function<void(T)> reply) : reply_(std::move(reply)) {}
    AnswerOnce(const AnswerOnce&) = delete;
    AnswerOnce& operator=(const AnswerOnce&) = delete;

    // Calls the callback with `value` unless an answer was given before.
    void answer(T value) {
        std::function<void(T)> reply;
        {
            std::lock_guard lock(lock_);
            reply = std::exchange(reply_, nullptr);
        }
        if (reply) {
            reply(std::move(value));
        }
    }

private:
    std::mutex lock_;
    std::function<void(T)> reply_;
};

}  // namespace orvell
