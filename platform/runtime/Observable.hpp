#pragma once

// Observable<T>: a value and the listeners that want to know when it changes. `set` notifies
// only when the new value differs from the old one. Confined to one thread (the main loop's).
//
//   Observation watch = status.observe([weak](const Status& s) { ... });
//
// A listener stays registered while its Observation lives, so an owner that keeps the
// Observation as a member is never called after it is gone. Listeners may observe, stop
// observing or set the value from inside a notification; a listener removed during a
// notification is not called afterwards, and a nested set supersedes the notification in
// progress (every listener ends up told the newest value, once).

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/runtime/UniqueFunction.hpp"

namespace orvell {

class Observation {
public:
    Observation() = default;
    Observation(Observation&&) noexcept = default;
    Observation& operator=(Observation&& other) noexcept {
        if (this != &other) {
            cancel();
            remover_ = std::move(other.remover_);
        }
        return *this;
    }
    ~Observation() { cancel(); }

    void cancel() {
        if (auto remover = std::exchange(remover_, nullptr)) {
            remover();
        }
    }

private:
    template <class T>
    friend class Observable;
    explicit Observation(UniqueFunction<void()> remover) : remover_(std::move(remover)) {}

    UniqueFunction<void()> remover_;
};

template <class T>
class Observable {
public:
    using Listener = UniqueFunction<void(const T&)>;

    Observable() : Observable(T{}) {}
    explicit Observable(T initial)
        : value_(std::move(initial)), listeners_(std::make_shared<Listeners>()) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;
    ~Observable() { listeners_->alive = false; }

    const T& get() const { return value_; }

    // Stores `value`; when it differs from the current one, tells every listener. Answers whether
    // it changed.
    bool set(T value) {
        if (value == value_) {
            return false;
        }
        value_ = std::move(value);
        notify();
        return true;
    }

    [[nodiscard]] Observation observe(Listener listener) {
        const std::uint64_t id = listeners_->nextId++;
        listeners_->byId.emplace(id, std::make_shared<Listener>(std::move(listener)));
        std::weak_ptr<Listeners> weak = listeners_;
        return Observation([weak, id] {
            if (auto listeners = weak.lock()) {
                listeners->byId.erase(id);
            }
        });
    }

    std::size_t listenerCount() const { return listeners_->byId.size(); }

private:
    struct Listeners {
        std::map<std::uint64_t, std::shared_ptr<Listener>> byId;
        std::uint64_t nextId = 0;
        std::uint64_t generation = 0;
        bool alive = true;  // false once the Observable is destroyed
    };

    void notify() {
        // Held locally: a listener may destroy this Observable, which ends the notification.
        std::shared_ptr<Listeners> listeners = listeners_;
        const std::uint64_t generation = ++listeners->generation;
        const T current = value_;
        std::vector<std::pair<std::uint64_t, std::weak_ptr<Listener>>> snapshot;
        snapshot.reserve(listeners->byId.size());
        for (const auto& [id, listener] : listeners->byId) {
            snapshot.emplace_back(id, listener);
        }
        for (const auto& [id, weakListener] : snapshot) {
            if (!listeners->alive || listeners->generation != generation) {
                return;  // gone, or a listener set a newer value and everyone has been told it
            }
            auto listener = weakListener.lock();
            if (!listener || listeners->byId.count(id) == 0) {
                continue;
            }
            (*listener)(current);
        }
    }

    T value_;
    std::shared_ptr<Listeners> listeners_;
};

}  // namespace orvell
