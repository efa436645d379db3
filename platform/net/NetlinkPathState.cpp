/*
 * Turns raw rtnetlink datagrams into two small tables, link states and main-table default routes,
 * from which the path's state is computed on request. A datagram is walked message by message;
 * link and route messages go to their own handler, and route attributes are walked in the same
 * length-checked way. The tables build up over successive calls, so the answer is complete only
 * once both a link dump and a route dump have been applied. Clearing them prepares for a fresh
 * pair of dumps.
 */
#include "platform/net/NetlinkPathState.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace orvell {

namespace {

template <class T>
bool readStruct(std::span<const std::uint8_t> bytes, T& out) {
    if (bytes.size() < sizeof(T)) {
        return false;
    }
    std::memcpy(&out, bytes.data(), sizeof(T));
    return true;
}

// Calls `visit(type, payload)` for each attribute of `bytes`; stops at a malformed one.
template <class Visit>
void forEachAttribute(std::span<const std::uint8_t> bytes, Visit visit) {
    while (bytes.size() >= sizeof(rtattr)) {
        rtattr attribute{};
        std::memcpy(&attribute, bytes.data(), sizeof attribute);
        // `rta_len` includes the attribute's own header. A smaller value would make the payload
        // length below wrap around, and zero would never advance the loop.
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > bytes.size()) {
            return;
        }
        visit(attribute.rta_type, bytes.subspan(RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0)));
        // Attributes start on 4-byte boundaries: a length of 5 advances by 8. The last one may
        // come without its padding, so the step is capped at the bytes left.
        const std::size_t step = std::min<std::size_t>(RTA_ALIGN(attribute.rta_len), bytes.size());
        bytes = bytes.subspan(step);
    }
}

std::uint32_t readU32(std::span<const std::uint8_t> payload) {
    std::uint32_t value = 0;
    if (payload.size() >= sizeof value) {
        std::memcpy(&value, payload.data(), sizeof value);
    }
    return value;
}

}  // namespace

bool NetlinkPathState::apply(std::span<const std::uint8_t> datagram) {
    bool ended = false;
    while (datagram.size() >= sizeof(nlmsghdr)) {
        nlmsghdr header{};
        std::memcpy(&header, datagram.data(), sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size()) {
            break;
        }
        const std::span<const std::uint8_t> body =
            datagram.subspan(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
        switch (header.nlmsg_type) {
            case NLMSG_DONE:
            case NLMSG_ERROR:
                // Only the switch is left here; messages later in the same datagram are still
                // applied.
                ended = true;
                break;
            case RTM_NEWLINK:
            case RTM_DELLINK:
                applyLink(header.nlmsg_type, body);
                break;
            case RTM_NEWROUTE:
            case RTM_DELROUTE:
                applyRoute(header.nlmsg_type, body);
                break;
            default:
                break;
        }
        const std::size_t step =
            std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size());
        datagram = datagram.subspan(step);
    }
    return ended;
}

void NetlinkPathState::applyLink(std::uint16_t type, std::span<const std::uint8_t> body) {
    ifinfomsg info{};
    if (!readStruct(body, info)) {
        return;
    }
    if (type == RTM_DELLINK) {
        links_.erase(info.ifi_index);
        return;
    }
    // A loopback or downed link keeps an entry with false, so a later message for the same index
    // simply overwrites it.
    links_[info.ifi_index] = (info.ifi_flags & IFF_UP) != 0 && (info.ifi_flags & IFF_LOOPBACK) == 0;
}

void NetlinkPathState::applyRoute(std::uint16_t type, std::span<const std::uint8_t> body) {
    rtmsg route{};
    if (!readStruct(body, route)) {
        return;
    }
    // A destination prefix of length 0 marks a default route; requiring unicast leaves out
    // blackhole and unreachable routes, which lead nowhere.
    if ((route.rtm_family != AF_INET && route.rtm_family != AF_INET6) || route.rtm_dst_len != 0 ||
        route.rtm_type != RTN_UNICAST) {
        return;
    }
    // The header field has 8 bits, so a RTA_TABLE attribute, which carries the full 32-bit id,
    // takes precedence when present.
    std::uint32_t table = route.rtm_table;
    int outputInterface = 0;
    std::uint32_t priority = 0;
    const std::size_t attributesAt = std::min<std::size_t>(NLMSG_ALIGN(sizeof(rtmsg)), body.size());
    forEachAttribute(body.subspan(attributesAt),
                     [&](unsigned short attributeType, std::span<const std::uint8_t> payload) {
                         if (attributeType == RTA_TABLE) {
                             table = readU32(payload);
                         } else if (attributeType == RTA_OIF) {
                             outputInterface = static_cast<int>(readU32(payload));
                         } else if (attributeType == RTA_PRIORITY) {
                             priority = readU32(payload);
                         }
                     });
    if (table != RT_TABLE_MAIN) {
        return;
    }
    // Additions and deletions build the same key, and the set absorbs a route seen both in a dump
    // and as a change. Default routes with priorities 100 and 600 are two entries, so deleting one
    // leaves the other.
    const auto key = std::tuple{static_cast<int>(route.rtm_family), outputInterface, priority};
    if (type == RTM_NEWROUTE) {
        defaultRoutes_.insert(key);
    } else {
        defaultRoutes_.erase(key);
    }
}

std::size_t NetlinkPathState::upInterfaceCount() const {
    return static_cast<std::size_t>(
        std::count_if(links_.begin(), links_.end(), [](const auto& link) { return link.second; }));
}

bool NetlinkPathState::isSatisfied() const {
    return upInterfaceCount() > 0 && !defaultRoutes_.empty();
}

void NetlinkPathState::clear() {
    links_.clear();
    defaultRoutes_.clear();
}

}  // namespace orvell
