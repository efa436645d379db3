/*
 * Builds rtnetlink datagrams byte by byte and feeds them to NetlinkPathState, so the tests need no
 * socket and no particular network. link() and route() lay out a body and hand it to message(),
 * which puts the header in front; join() packs several messages into one datagram. The state
 * carries over from one apply() to the next, so the order of the datagrams decides what
 * isSatisfied() answers at the end. apply() itself returns whether the datagram ended a dump.
 */
#include "platform/net/NetlinkPathState.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace orvell {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Messages as the kernel writes them (header, fixed part, attributes, each 4-byte aligned).
void append(Bytes& out, const void* data, std::size_t size) {
    // The padding comes out right only if `out` was aligned before the call, since the total size
    // is rounded up and not the piece: 20 bytes plus a 5-byte name make 25, filled with zeros to
    // 28.
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
    out.resize(NLMSG_ALIGN(out.size()));
}

// nlmsg_len counts the 16-byte header and the body but not the padding added at the end. A 3-byte
// body gives a length of 19 in a message that takes up 20 bytes.
Bytes message(std::uint16_t type, const Bytes& body) {
    nlmsghdr header{};
    header.nlmsg_len = NLMSG_LENGTH(body.size());
    header.nlmsg_type = type;
    Bytes out;
    append(out, &header, sizeof header);
    out.insert(out.end(), body.begin(), body.end());
    out.resize(NLMSG_ALIGN(out.size()));
    return out;
}

Bytes link(std::uint16_t type, int index, unsigned flags) {
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = index;
    info.ifi_flags = flags;
    Bytes body;
    append(body, &info, sizeof info);
    // An IFLA_IFNAME attribute, as real messages carry.
    const char name[] = "eth0";
    rtattr attribute{};
    attribute.rta_type = IFLA_IFNAME;
    // The attribute's length leaves out its padding: 4 bytes of header and 5 of "eth0" with its
    // closing null give 9, though 12 bytes are written.
    attribute.rta_len = RTA_LENGTH(sizeof name);
    append(body, &attribute, sizeof attribute);
    // The value must follow the attribute header directly, so padding after the header is taken
    // back. rtattr is 4 bytes, so the size stays at 20 - 4 + 4 = 20.
    body.resize(body.size() - NLMSG_ALIGN(sizeof attribute) + sizeof attribute);
    append(body, name, sizeof name);
    return message(type, body);
}

void attribute32(Bytes& body, unsigned short type, std::uint32_t value) {
    rtattr attribute{};
    attribute.rta_type = type;
    attribute.rta_len = RTA_LENGTH(sizeof value);
    append(body, &attribute, sizeof attribute);
    append(body, &value, sizeof value);
}

// A destination length of 0 makes a default route. The same arguments give the same body for
// RTM_NEWROUTE and RTM_DELROUTE, which lets a case remove exactly the route it added.
Bytes route(std::uint16_t type, int family, unsigned char destinationLength, int outputInterface,
            std::uint32_t table = RT_TABLE_MAIN, unsigned char routeType = RTN_UNICAST) {
    rtmsg fixed{};
    fixed.rtm_family = static_cast<unsigned char>(family);
    fixed.rtm_dst_len = destinationLength;
    // rtm_table is a single byte, so a table number of 256 or more cannot fit: the field then says
    // RT_TABLE_UNSPEC and RTA_TABLE below carries the full number.
    fixed.rtm_table = static_cast<unsigned char>(table < 256 ? table : RT_TABLE_UNSPEC);
    fixed.rtm_type = routeType;
    Bytes body;
    append(body, &fixed, sizeof fixed);
    attribute32(body, RTA_TABLE, table);
    attribute32(body, RTA_OIF, static_cast<std::uint32_t>(outputInterface));
    attribute32(body, RTA_PRIORITY, 100);
    return message(type, body);
}

// NLMSG_DONE closes a multipart dump; its body here is a four-byte zero, so the message is 20
// bytes long.
Bytes done() {
    return message(NLMSG_DONE, Bytes(4, 0));
}

// Adds no padding of its own. Each part must already end on a 4-byte boundary, as message() leaves
// it, or the next header would start in the wrong place.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// A link needs IFF_UP to count: the "link goes down" case keeps IFF_RUNNING alone and expects no
// path.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

TEST(NetlinkPathStateTest, SatisfiedWhileANonLoopbackLinkIsUpAndADefaultRouteExists) {
    struct Case {
        const char* name;
        // Each entry is one apply() call, so a joined entry tests several messages in one datagram
        // and separate entries test what is remembered between calls.
        std::vector<Bytes> datagrams;
        bool satisfied;
    };
    const std::vector<Case> cases = {
        {"nothing known", {}, false},
        {"loopback only, with a route",
         {join({link(RTM_NEWLINK, 1, kUp | IFF_LOOPBACK), done()}),
          join({route(RTM_NEWROUTE, AF_INET, 0, 1), done()})},
         false},
        {"link up and an IPv4 default route",
         {join({link(RTM_NEWLINK, 1, kUp | IFF_LOOPBACK), link(RTM_NEWLINK, 2, kUp), done()}),
          join({route(RTM_NEWROUTE, AF_INET, 0, 2), done()})},
         true},
        {"an IPv6 default route serves too",
         {link(RTM_NEWLINK, 2, kUp), route(RTM_NEWROUTE, AF_INET6, 0, 2)},
         true},
        {"link up without a default route",
         {link(RTM_NEWLINK, 2, kUp), route(RTM_NEWROUTE, AF_INET, 24, 2)},
         false},
        {"a default route outside the main table",
         {link(RTM_NEWLINK, 2, kUp), route(RTM_NEWROUTE, AF_INET, 0, 2, 255)},
         false},
        {"an unreachable default route",
         {link(RTM_NEWLINK, 2, kUp),
          route(RTM_NEWROUTE, AF_INET, 0, 2, RT_TABLE_MAIN, RTN_UNREACHABLE)},
         false},
        {"link goes down",
         {link(RTM_NEWLINK, 2, kUp), route(RTM_NEWROUTE, AF_INET, 0, 2),
          link(RTM_NEWLINK, 2, IFF_RUNNING)},
         false},
        {"link goes away",
         {link(RTM_NEWLINK, 2, kUp), route(RTM_NEWROUTE, AF_INET, 0, 2), link(RTM_DELLINK, 2, kUp)},
         false},
        {"link comes back up",
         {link(RTM_NEWLINK, 2, kUp), route(RTM_NEWROUTE, AF_INET, 0, 2), link(RTM_NEWLINK, 2, 0),
          link(RTM_NEWLINK, 2, kUp)},
         true},
        {"default route removed",
         {link(RTM_NEWLINK, 2, kUp), route(RTM_NEWROUTE, AF_INET, 0, 2),
          route(RTM_DELROUTE, AF_INET, 0, 2)},
         false},
        {"one of two default routes removed",
         {link(RTM_NEWLINK, 2, kUp), link(RTM_NEWLINK, 3, kUp), route(RTM_NEWROUTE, AF_INET, 0, 2),
          route(RTM_NEWROUTE, AF_INET, 0, 3), route(RTM_DELROUTE, AF_INET, 0, 2)},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state for each case keeps links and routes of one case out of the next. Only the
        // answer after the last datagram is checked.
        NetlinkPathState state;
        for (const Bytes& datagram : c.datagrams) {
            state.apply(datagram);
        }
        EXPECT_EQ(state.isSatisfied(), c.satisfied);
    }
}

TEST(NetlinkPathStateTest, DumpEndsAreReportedAndBrokenMessagesAreSkipped) {
    NetlinkPathState state;
    // The link message carries no NLMSG_DONE, so apply() returns false; the joined route below
    // does and returns true. The link and the route arrive in different calls and still count
    // together.
    EXPECT_FALSE(state.apply(link(RTM_NEWLINK, 2, kUp)));
    EXPECT_TRUE(state.apply(join({route(RTM_NEWROUTE, AF_INET, 0, 2), done()})));
    EXPECT_TRUE(state.isSatisfied());

    // Every cut of a datagram reads without going past its end; what is whole still applies.
    const Bytes whole = join({link(RTM_NEWLINK, 4, kUp), route(RTM_DELROUTE, AF_INET, 0, 2)});
    // The link message is 44 bytes and the route 52, so this tries the 97 lengths from 0 to 96.
    // Each cut gets its own state, which keeps the route removal away from `state`.
    for (std::size_t size = 0; size <= whole.size(); ++size) {
        NetlinkPathState cut;
        cut.apply(std::span<const std::uint8_t>(whole.data(), size));
    }
    // A header that claims more than the datagram holds stops the reading.
    Bytes lying = route(RTM_DELROUTE, AF_INET, 0, 2);
    // The first byte belongs to nlmsg_len. On a little-endian machine the length goes from 52 to
    // 255, more than the 52 bytes given. Had the removal been applied, the default route would be
    // gone and the next check would fail.
    lying[0] = 0xff;
    state.apply(lying);
    EXPECT_TRUE(state.isSatisfied());
    // A message too short for its fixed part is ignored.
    state.apply(message(RTM_DELROUTE, Bytes(3, 0)));
    EXPECT_TRUE(state.isSatisfied());
    state.clear();
    EXPECT_FALSE(state.isSatisfied());
}

}  // namespace
}  // namespace orvell
