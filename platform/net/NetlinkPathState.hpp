#pragma once

// NetlinkPathState: what the kernel's routing messages (rtnetlink) say about the network path.
// It is fed whole datagrams of link and route messages (dumps and changes alike) and answers
// whether the path is satisfied: some interface other than loopback is up and a default route
// (IPv4 or IPv6, main table) exists. Malformed or truncated messages are skipped, never read past
// their end. Address messages change nothing here but still count as a change to look at.

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <tuple>

namespace orvell {

class NetlinkPathState {
public:
    // Applies every message of one datagram. True when the datagram ended a dump (NLMSG_DONE) or
    // reported an error message, for the reader's bookkeeping.
    bool apply(std::span<const std::uint8_t> datagram);

    bool isSatisfied() const;

    // Interfaces up, loopback excluded.
    std::size_t upInterfaceCount() const;
    std::size_t defaultRouteCount() const { return defaultRoutes_.size(); }

    void clear();

private:
    void applyLink(std::uint16_t type, std::span<const std::uint8_t> body);
    void applyRoute(std::uint16_t type, std::span<const std::uint8_t> body);

    // Interface index → up and not loopback.
    std::map<int, bool> links_;
    // (family, output interface, priority) of each default route.
    std::set<std::tuple<int, int, std::uint32_t>> defaultRoutes_;
};

}  // namespace orvell
