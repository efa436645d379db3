#pragma once

// Whether a log line goes to syslog. When the system's log socket can't be reached, the C
// library's syslog() tries again (a socket, a connect and a close) for every line; the gate
// instead drops lines for a while and looks again after `retryInterval`. Once the socket has
// been reached the gate lets every line through: the library then keeps its own connection.

#include <chrono>
#include <string>

namespace orvell {

class SyslogGate {
public:
    using Clock = std::chrono::steady_clock;

    explicit SyslogGate(std::string socketPath = "/dev/log",
                        Clock::duration retryInterval = std::chrono::seconds(30));

    // Whether the line written at `now` should go to syslog.
    bool allows(Clock::time_point now);

private:
    bool reachable() const;

    std::string socketPath_;
    Clock::duration retryInterval_;
    bool reached_ = false;
    bool looked_ = false;
    Clock::time_point nextLook_{};
};

}  // namespace orvell
