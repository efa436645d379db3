#pragma once

// NetworkMonitor: whether this computer has a usable network path, told to its owner on the
// owner's loop: once when it starts and again whenever the answer changes. It listens to the
// kernel's routing messages (rtnetlink: links, addresses, routes) on a thread of its own; the
// path is satisfied while an interface other than loopback is up and a default route exists
// (NetlinkPathState). Without netlink it reports satisfied once and nothing more.
//
// The handler runs on the loop; nothing reaches it once the monitor is destroyed (on the loop's
// thread), which also stops the thread.

#include <memory>
#include <mutex>
#include <thread>

#include "platform/runtime/MainLoop.hpp"
#include "platform/runtime/UniqueFunction.hpp"

namespace orvell {

class NetworkMonitor {
public:
    using Handler = UniqueFunction<void(bool satisfied)>;

    NetworkMonitor(MainLoop& loop, Handler handler);
    ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // Starts listening (once; later calls do nothing).
    void start();

private:
    struct Link;
    void run(int socket);

    std::shared_ptr<Link> link_;
    std::thread thread_;
    int stopFd_ = -1;
};

}  // namespace orvell
