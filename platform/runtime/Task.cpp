#include "platform/runtime/Task.hpp"

#include <algorithm>

namespace orvell {

namespace runtime_detail {

void ResumeToken::resume() && {
    if (!state_) {
        return;
    }
    MainLoop& loop = state_->loop();
    loop.post([state = std::move(state_), handle = handle_, suspension = suspension_] {
        state->step(handle, suspension);
    });
}

void ResumeToken::resumeNow() && {
    if (auto state = std::move(state_)) {
        state->step(handle_, suspension_);
    }
}

TaskState::~TaskState() {
    // Only a task that never started gets here with a frame: nothing in it has run.
    if (root_) {
        std::exchange(root_, {}).destroy();
    }
}

ResumeToken TaskState::suspendToken(std::coroutine_handle<> frame) {
    return ResumeToken(shared_from_this(), frame, suspension_);
}

void TaskState::start() {
    auto self = shared_from_this();
    if (!root_ || started_) {
        return;
    }
    if (cancelRequested()) {
        done_.store(true, std::memory_order_release);
        std::exchange(root_, {}).destroy();
        return;
    }
    started_ = true;
    loop_.registerTask(self);
    resumeFrame(root_);
}

void TaskState::step(std::coroutine_handle<> frame, std::uint64_t suspension) {
    auto self = shared_from_this();
    if (!root_ || !started_ || cancelRequested() || suspension != suspension_) {
        return;
    }
    if (running_) {
        // Reached from inside the task's own step (a loop run nested in it): wait for the step
        // to end rather than lose the wake-up.
        loop_.post([self, frame, suspension] { self->step(frame, suspension); });
        return;
    }
    resumeFrame(frame);
}

void TaskState::resumeFrame(std::coroutine_handle<> frame) {
    ++suspension_;
    running_ = true;
    frame.resume();
    running_ = false;
    if (finished_) {
        std::exception_ptr failure = std::exchange(failure_, {});
        destroyFrames();
        if (failure) {
            std::rethrow_exception(failure);
        }
    } else if (cancelRequested()) {
        destroyFrames();
    }
}

void TaskState::cancel() {
    if (cancelRequested_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    if (loop_.isCurrent()) {
        cancelOnLoop();
    } else {
        loop_.post([self = shared_from_this()] { self->cancelOnLoop(); });
    }
}

void TaskState::cancelOnLoop() {
    auto self = shared_from_this();
    if (!root_ || running_) {
        return;  // done already, or destroyed when its step ends
    }
    if (!started_) {
        // Nothing of it has run; its queued start finds no frame.
        done_.store(true, std::memory_order_release);
        std::exchange(root_, {}).destroy();
        return;
    }
    destroyFrames();
}

void TaskState::abandon() {
    cancelRequested_.store(true, std::memory_order_release);
    if (root_) {
        done_.store(true, std::memory_order_release);
        std::exchange(root_, {}).destroy();
    }
}

void TaskState::destroyFrames() {
    auto self = shared_from_this();
    done_.store(true, std::memory_order_release);
    // Destroying the root destroys the frames it awaits; their locals' destructors cancel the
    // timers and waits they hold.
    std::exchange(root_, {}).destroy();
    loop_.unregisterTask(this);
}

TaskHandle spawnRoot(MainLoop& loop, std::coroutine_handle<> root, TaskPromiseBase& promise) {
    auto state = std::make_shared<TaskState>(loop, root);
    promise.attach(state.get(), {});
    TaskHandle handle{state};
    loop.post([state = std::move(state)] { state->start(); });
    return handle;
}

}  // namespace runtime_detail

void TaskHandle::cancel() const {
    if (auto state = state_.lock()) {
        state->cancel();
    }
}

bool TaskHandle::isDone() const {
    auto state = state_.lock();
    return !state || state->isDone();
}

void TaskScope::cancelAll() {
    for (const TaskHandle& task : std::exchange(tasks_, {})) {
        task.cancel();
    }
}

std::size_t TaskScope::activeCount() const {
    return static_cast<std::size_t>(std::count_if(
        tasks_.begin(), tasks_.end(), [](const TaskHandle& task) { return !task.isDone(); }));
}

void TaskScope::pruneDone() {
    std::erase_if(tasks_, [](const TaskHandle& task) { return task.isDone(); });
}

}  // namespace orvell
