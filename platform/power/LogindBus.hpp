#pragma once

// LogindBus: the few things Orvell asks of logind over the system bus, and FileManagerBus: the
// one call it makes on the person's session bus. These are the only place that speaks D-Bus. An
// inhibitor lock is a file descriptor: holding it holds the lock, closing it releases it. The
// sleep signal ("PrepareForSleep") is heard on a thread of its own.
//
// Every failure answers a negative errno (no system bus: -ENOENT or -ECONNREFUSED, say).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvell {

class LogindBus {
public:
    LogindBus() = delete;

    // Takes an inhibitor lock (`what` "sleep", `mode` "block" or "delay"); its descriptor
    // (close-on-exec, owned by the caller) or a negative errno.
    static int inhibit(const std::string& what, const std::string& who, const std::string& why,
                       const std::string& mode);

    // Hears "PrepareForSleep" until destroyed.
    class SleepSignal {
    public:
        virtual ~SleepSignal() = default;
    };
    // Calls `onSignal` on the listening thread with the signal's argument (true: about to sleep,
    // false: awake again). None, with `error` set to a negative errno, without a system bus.
    static std::unique_ptr<SleepSignal> listenForSleep(std::function<void(bool)> onSignal,
                                                       int& error);

    // The idle hint of the calling user's display session: whether it is idle and since when
    // (CLOCK_MONOTONIC, microseconds). Each call waits at most one second for logind. 0; -ENXIO
    // when the user has no display session; -ENOENT when there is no system bus or no logind;
    // another negative errno when logind did not answer.
    struct IdleHint {
        bool idle = false;
        std::uint64_t sinceMonotonicMicroseconds = 0;
    };
    static int idleHint(IdleHint& out);
};

class FileManagerBus {
public:
    FileManagerBus() = delete;

    // Asks the file manager (org.freedesktop.FileManager1.ShowItems) to show the items with
    // those file URIs, selected in their folders. `address` is the bus's D-Bus address; none
    // takes this session's. Waits at most `timeout` for the whole exchange, connecting included.
    // 0 when the file manager answered; -ETIMEDOUT when it did not in time; another negative
    // errno when there is no bus or the file manager refused.
    static int showItems(const std::vector<std::string>& uris,
                         const std::optional<std::string>& address,
                         std::chrono::milliseconds timeout);
};

}  // namespace orvell
