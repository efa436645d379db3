#pragma once

// Executor: somewhere work runs one item at a time, in the order it was posted. The main loops
// and the agents' serial queues are executors; the IPC layer delivers to the executor its owner
// names.

#include "platform/runtime/UniqueFunction.hpp"

namespace orvell {

class Executor {
public:
    virtual ~Executor() = default;

    // Queues `work`; safe from any thread. Work posted from one thread runs in posting order.
    virtual void post(UniqueFunction<void()> work) = 0;

    // Whether the calling thread is the thread this executor runs its work on.
    virtual bool isCurrent() const = 0;
};

}  // namespace orvell
