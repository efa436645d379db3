// Feeds arbitrary datagrams to the network path reader: it never reads past a datagram's end,
// and its answer always agrees with what it counts.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/net/NetlinkPathState.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvell::NetlinkPathState state;
    // The input is split in two datagrams at its first byte's position, so that state carries
    // from one to the next as it does on the socket.
    const std::size_t cut = size == 0 ? 0 : data[0] % size;
    state.apply(std::span<const std::uint8_t>(data, cut));
    state.apply(std::span<const std::uint8_t>(data + cut, size - cut));
    if (state.isSatisfied() != (state.upInterfaceCount() > 0 && state.defaultRouteCount() > 0)) {
        std::abort();
    }
    return 0;
}
