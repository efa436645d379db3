/*
 * Watches the kernel's link and route messages on a thread of its own and posts the path's state
 * to the owner's loop. Starting opens the netlink socket and an eventfd; the thread then requests
 * a link dump and a route dump, feeds each datagram to a NetlinkPathState and reports when the
 * answer differs from the last one told. Destruction cuts off delivery first, then wakes the
 * thread through the eventfd and joins it. The shared Link lets callbacks already posted outlive
 * the monitor.
 */
#include "platform/net/NetworkMonitor.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/net/NetlinkPathState.hpp"

namespace orvell {

struct NetworkMonitor::Link : std::enable_shared_from_this<Link> {
    std::mutex mutex;
    MainLoop* loop = nullptr;  // none once the monitor is gone
    Handler handler;           // loop thread only

    void deliver(bool satisfied) {
        // Held across the post as well, so the destructor cannot clear `loop` between the check
        // and its use.
        std::lock_guard lock(mutex);
        if (loop == nullptr) {
            return;
        }
        loop->post([self = shared_from_this(), satisfied] {
            if (self->handler) {
                self->handler(satisfied);
            }
        });
    }
};

namespace {

// Asks for a dump of every link or every route.
bool requestDump(int socket, std::uint16_t type, std::uint32_t sequence) {
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    // The length counts the 16-byte header plus the 1-byte body, 17 in all, without the struct's
    // trailing padding.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.body.rtgen_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(socket, &request, request.header.nlmsg_len, 0,
                    reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0;
}

int openRouteSocket() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return -1;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Joining the groups at bind, before run requests its dumps, means a change made during a dump
    // is queued on the socket instead of missed.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                      RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

NetworkMonitor::NetworkMonitor(MainLoop& loop, Handler handler) : link_(std::make_shared<Link>()) {
    link_->loop = &loop;
    link_->handler = std::move(handler);
}

NetworkMonitor::~NetworkMonitor() {
    {
        std::lock_guard lock(link_->mutex);
        link_->loop = nullptr;
    }
    link_->handler = nullptr;
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        // An eventfd takes exactly 8 bytes per write. The descriptor is closed only after the
        // join, because the thread polls it until then.
        [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
        thread_.join();
    }
    if (stopFd_ >= 0) {
        ::close(stopFd_);
    }
}

void NetworkMonitor::start() {
    if (thread_.joinable() || stopFd_ >= 0) {
        return;
    }
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    const int socket = openRouteSocket();
    if (socket < 0 || stopFd_ < 0) {
        if (socket >= 0) {
            ::close(socket);
        }
        link_->deliver(true);
        return;
    }
    thread_ = std::thread([this, socket] { run(socket); });
}

void NetworkMonitor::run(int socket) {
    NetlinkPathState state;
    std::optional<bool> told;
    std::vector<std::uint8_t> buffer(64 * 1024);
    // Dumps run one at a time: links, then routes; changes that arrive meanwhile apply as well.
    std::array<std::uint16_t, 2> dumps{RTM_GETLINK, RTM_GETROUTE};
    std::size_t nextDump = 0;
    std::uint32_t sequence = 1;
    bool dumping = requestDump(socket, dumps[nextDump++], sequence++);
    if (!dumping) {
        link_->deliver(true);
        ::close(socket);
        return;
    }
    for (;;) {
        pollfd fds[2] = {{socket, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents != 0) {
            break;
        }
        // If nothing is there after all, the call returns EAGAIN and the loop goes back to poll,
        // the one place where `stopFd_` can wake the thread.
        const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            if (errno == ENOBUFS) {
                // Messages were lost: read the whole picture again.
                state.clear();
                // `told` is kept, so a reread that gives the same answer is not reported again.
                nextDump = 0;
                dumping = requestDump(socket, dumps[nextDump++], sequence++);
                continue;
            }
            break;
        }
        const bool ended =
            state.apply(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        // The end of the link dump finds `nextDump` at 1, below 2, and requests the routes; the
        // end of the route dump finds it at 2 and clears `dumping`, which lets answers through.
        if (dumping && ended) {
            if (nextDump < dumps.size()) {
                dumping = requestDump(socket, dumps[nextDump++], sequence++);
                continue;
            }
            dumping = false;
        }
        if (dumping) {
            continue;  // the first answer waits for the whole picture
        }
        const bool satisfied = state.isSatisfied();
        // An empty optional differs from both true and false, so the first answer is reported even
        // when it is false.
        if (told != satisfied) {
            told = satisfied;
            link_->deliver(satisfied);
        }
    }
    ::close(socket);
}

}  // namespace orvell
