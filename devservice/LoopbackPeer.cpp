/*
 * Finds the user behind a loopback connection by searching the kernel's text table of IPv4
 * sockets. loopbackPeerUid reads the whole table, and tcpSocketOwner turns both ends into the
 * table's own notation and compares them with each row. Failures and missing rows alike end as
 * none, so a caller cannot tell them apart.
 */
#include "devservice/LoopbackPeer.hpp"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvell {
namespace {

// "0100007F:1F93": the address as the kernel prints it (its 32 bits in the machine's order, so
// 127.0.0.1 reads 0100007F on a little-endian machine) and the port in hexadecimal.
std::string tableText(const TcpEnd& end) {
    // Bytes are stored in memory order and printed as one integer, which matches the kernel's text
    // on either byte order.
    std::uint32_t raw = 0;
    static_assert(sizeof raw == 4);
    auto* bytes = reinterpret_cast<std::uint8_t*>(&raw);
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[i] = end.address[i];
    }
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", raw, static_cast<unsigned>(end.port));
    return text;
}

std::vector<std::string_view> columns(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        if (i > start) {
            out.push_back(line.substr(start, i - start));
        }
    }
    return out;
}

}  // namespace

std::optional<uid_t> tcpSocketOwner(std::string_view table, const TcpEnd& socketEnd,
                                    const TcpEnd& otherEnd) {
    const std::string own = tableText(socketEnd);
    const std::string other = tableText(otherEnd);
    while (!table.empty()) {
        const auto newline = table.find('\n');
        const std::string_view line = table.substr(0, newline);
        table = newline == std::string_view::npos ? std::string_view() : table.substr(newline + 1);
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
        const auto fields = columns(line);
        // The size check comes first, so indexes up to 7 are valid. The heading row drops out
        // because its columns match no address.
        if (fields.size() < 8 || fields[1] != own || fields[2] != other) {
            continue;
        }
        unsigned long uid = 0;
        const auto [end, error] =
            std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
        // The whole column must be a number that fits; otherwise the search ends with none.
        if (error != std::errc() || end != fields[7].data() + fields[7].size()) {
            return std::nullopt;
        }
        return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

std::optional<uid_t> loopbackPeerUid(const TcpEnd& peer, const TcpEnd& local) {
    std::ifstream file("/proc/net/tcp");
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream table;
    table << file.rdbuf();
    // A loopback connection has two rows with the ends swapped. Passing the peer as the socket's
    // own end picks the peer's row; the other order would give this process's own user.
    return tcpSocketOwner(table.str(), peer, local);
}

}  // namespace orvell
