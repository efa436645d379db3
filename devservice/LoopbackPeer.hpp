#pragma once

// Who is at the other end of a loopback TCP connection. TCP carries no credentials, but on one
// machine the kernel's table of TCP sockets (/proc/net/tcp) names the user that owns each end;
// the service serves only connections whose other end belongs to its own user.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvell {

struct TcpEnd {
    std::array<std::uint8_t, 4> address{};  // IPv4, in network order
    std::uint16_t port = 0;
};

// The user owning the socket whose own end is `socketEnd` and whose other end is `otherEnd`, in
// a table of the /proc/net/tcp form; none when no row matches.
std::optional<uid_t> tcpSocketOwner(std::string_view table, const TcpEnd& socketEnd,
                                    const TcpEnd& otherEnd);

// The user owning the peer's socket of a connection accepted at `local` from `peer`; none when the
// kernel's table cannot be read or holds no such socket.
std::optional<uid_t> loopbackPeerUid(const TcpEnd& peer, const TcpEnd& local);

}  // namespace orvell
