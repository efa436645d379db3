/*
 * Decides whether a line should go to syslog by connecting a short-lived datagram socket to the
 * log socket. A success is remembered for good, while a failure holds back further attempts until
 * the retry time, measured by the time the caller passes in.
 */
#include "platform/logging/SyslogGate.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace orvell {

SyslogGate::SyslogGate(std::string socketPath, Clock::duration retryInterval)
    : socketPath_(std::move(socketPath)), retryInterval_(retryInterval) {}

bool SyslogGate::allows(Clock::time_point now) {
    if (reached_) {
        return true;
    }
    // With the default interval, a failed look at 100 s refuses lines until 130 s.
    if (looked_ && now < nextLook_) {
        return false;
    }
    looked_ = true;
    reached_ = reachable();
    nextLook_ = now + retryInterval_;
    return reached_;
}

bool SyslogGate::reachable() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must be shorter than the field, so the zeroed address keeps a null after it.
    if (socketPath_.empty() || socketPath_.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace orvell
