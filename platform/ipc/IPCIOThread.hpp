#pragma once

// The process's one I/O thread: every connection and listener does its socket work there. It
// starts at first use and runs for the rest of the process.
//
// The thread is also an executor ("the connection's queue") for owners that have none of their
// own; work posted to it must be short and never block, since every connection waits behind it.

#include "platform/runtime/Executor.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace orvell {

class IPCIOThread {
public:
    IPCIOThread() = delete;

    static Executor& executor();
    static boost::asio::io_context& context();
    static bool isCurrent();
};

}  // namespace orvell
