#pragma once

// Frames over a bare socket, for the test programs that play a peer by hand: blocking writes
// and reads of whole frames, either side of the handshake, a connect and a listen by path, and
// descriptors over SCM_RIGHTS.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc/IPCFrame.hpp"
#include "platform/ipc/IPCFrameReader.hpp"

namespace orvell::raw {

inline sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A connected socket (not closed on exec), or -1.
inline int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = addressOf(path);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return -1;
    }
    return fd;
}

// A listening socket at `path` (not closed on exec), or -1.
inline int listenOn(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = addressOf(path);
    ::unlink(path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        return -1;
    }
    return fd;
}

// Sends all of `bytes`; false once the other side has gone.
inline bool sendAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

inline bool writeFrame(int fd, const IPCFrame& frame) {
    return sendAll(fd, frame.encode());
}

// The next frame, or none when the stream ends (or breaks).
inline std::optional<IPCFrame> readFrame(int fd, IPCFrameReader& reader) {
    try {
        for (;;) {
            if (auto frame = reader.next()) {
                return frame;
            }
            std::span<char> room = reader.prepare();
            const ssize_t n = ::read(fd, room.data(), room.size());
            if (n <= 0) {
                return std::nullopt;
            }
            reader.commit(static_cast<std::size_t>(n));
        }
    } catch (const IPCFrameError&) {
        return std::nullopt;
    }
}

// Reads until the stream ends: "closed" when the peer closed it without answering, "answered"
// when a frame came first.
inline const char* outcome(int fd, IPCFrameReader& reader) {
    return readFrame(fd, reader) ? "answered" : "closed";
}

// The challenge a test program makes for its side of the handshake.
inline std::string ownChallenge() {
    return std::string(IPCFrame::challengeLength, 'k');
}

// The client's side of the handshake: takes the accepted frame, echoes its challenge with one
// of its own, and takes the welcome that echoes that. False when the listener closed or answered
// anything else.
inline bool greetListener(int fd, IPCFrameReader& reader) {
    std::optional<IPCFrame> accepted = readFrame(fd, reader);
    std::optional<std::vector<std::string>> challenge =
        accepted ? IPCFrame::challenges(*accepted, IPCFrameKind::accepted) : std::nullopt;
    if (!challenge || !writeFrame(fd, IPCFrame::hello((*challenge)[0], ownChallenge()))) {
        return false;
    }
    std::optional<IPCFrame> welcome = readFrame(fd, reader);
    std::optional<std::vector<std::string>> echo =
        welcome ? IPCFrame::challenges(*welcome, IPCFrameKind::welcome) : std::nullopt;
    return echo && (*echo)[0] == ownChallenge();
}

// The listener's side: sends the accepted frame, takes a hello that echoes its challenge and
// welcomes the client. False when the client closed or answered anything else.
inline bool greetClient(int fd, IPCFrameReader& reader) {
    if (!writeFrame(fd, IPCFrame::accepted(ownChallenge()))) {
        return false;
    }
    std::optional<IPCFrame> hello = readFrame(fd, reader);
    std::optional<std::vector<std::string>> challenges =
        hello ? IPCFrame::challenges(*hello, IPCFrameKind::hello) : std::nullopt;
    return challenges && (*challenges)[0] == ownChallenge() &&
           writeFrame(fd, IPCFrame::welcome((*challenges)[1]));
}

inline IPCFrame callFrame(std::uint64_t id, std::string data) {
    IPCFrame frame{IPCFrameKind::call, id, "call:reply:", {}};
    frame.arguments.push_back(IPCValue::data(std::move(data)));
    return frame;
}

inline bool sendDescriptor(int over, int fd) {
    char byte = 'f';
    iovec vector{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return ::sendmsg(over, &message, 0) == 1;
}

inline int receiveDescriptor(int over) {
    char byte;
    iovec vector{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(over, &message, 0) != 1) {
        return -1;
    }
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int fd;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

}  // namespace orvell::raw
