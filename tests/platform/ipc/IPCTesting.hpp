#pragma once

// What the connection tests share: a verifier that knows the test programs, endpoints that
// record what reaches them, a raw end of a connection, and waiting with a guard time (a failure
// guard, never a timing).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/xpc/OVConnectorClientXPCProtocol.hpp"
#include "kit/protocol/xpc/OVConnectorXPCProtocol.hpp"
#include "platform/ipc/IPCConnection.hpp"
#include "platform/ipc/IPCFrame.hpp"
#include "platform/ipc/IPCFrameReader.hpp"
#include "platform/runtime/OneShot.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/programs/RawFrames.hpp"

namespace orvell::testing {

inline constexpr std::chrono::seconds kGuard{20};

// The identifiers the tests use: "test.host" is the test program itself, "test.peer" the peer
// program, "test.other" a program that never runs.
inline std::shared_ptr<const PeerVerifier> testVerifier() {
    return std::make_shared<ProgramPeerVerifier>(
        std::map<std::string, std::string, std::less<>>{{"test.host", "platform_tests"},
                                                        {"test.peer", "OrvellIPCTestPeer"},
                                                        {"test.other", "OrvellMac"}},
        programFolder(), ::geteuid());
}

inline std::vector<std::string> peerProgramArguments(const std::filesystem::path& folder) {
    return {"--folder",  folder.string(),
            "--program", "test.host=platform_tests",
            "--program", "test.peer=OrvellIPCTestPeer",
            "--program", "test.other=OrvellMac"};
}

template <class T>
T awaitValue(const OneShot<T>& answer) {
    std::optional<T> value = answer.waitFor(kGuard);
    if (!value) {
        ADD_FAILURE() << "no answer within the guard time";
        throw std::runtime_error("no answer");
    }
    return std::move(*value);
}

// Lines of what reached an endpoint, waited for by count.
class Recorder {
public:
    void add(std::string entry) {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(std::move(entry));
        }
        changed_.notify_all();
    }
    // True once at least `count` entries are in.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGuard, [&] { return entries_.size() >= count; });
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

// An agent's endpoint that records each message and answers from its argument: call and
// localSettings echo their data (a call of "drop" drops its reply block, one of "hold" keeps it
// unanswered), requestPermission answers "GRANTED:" and the kind.
class RecordingAgent final : public OVConnectorXPCProtocol {
public:
    Recorder log;

    void manifestWithReply(XPCReply<std::string> reply) override {
        log.add("manifest");
        reply("{\"id\":\"messages\"}");
    }
    void setPolicies(std::string policies, XPCReply<> reply) override {
        log.add("policies " + policies);
        reply();
    }
    void call(std::string call, XPCReply<std::string> reply) override {
        log.add("call " + std::to_string(call.size()));
        if (call == "hold") {
            std::lock_guard lock(heldMutex_);
            held_.push_back(std::move(reply));
        } else if (call != "drop") {
            reply(std::move(call));
        }
    }
    void diagnosticsWithReply(XPCReply<std::string> reply) override {
        log.add("diagnostics");
        reply("[]");
    }
    void replayEventsAfterEventId(std::optional<std::string> eventId, XPCReply<> reply) override {
        log.add("replay " + eventId.value_or("<none>"));
        reply();
    }
    void acknowledgeEvent(std::string eventId) override { log.add("ack " + eventId); }
    void localStatusWithReply(XPCReply<std::string> reply) override {
        log.add("status");
        reply("{\"sendingPaused\":[]}");
    }
    void resumeSendingWithAgentId(std::string agentId, XPCReply<> reply) override {
        log.add("resume " + agentId);
        reply();
    }
    void requestPermission(std::string kind, XPCReply<std::string> reply) override {
        log.add("permission " + kind);
        reply("GRANTED:" + kind);
    }
    void localSettings(std::string request, XPCReply<std::string> reply) override {
        log.add("settings " + std::to_string(request.size()));
        lastSettings = request;
        reply(std::move(request));
    }

    std::string lastSettings;

private:
    std::mutex heldMutex_;
    std::vector<XPCReply<std::string>> held_;
};

// An application's client endpoint that records each message and approves with `approve`.
class RecordingClient final : public OVConnectorClientXPCProtocol {
public:
    explicit RecordingClient(bool approve = true) : approve_(approve) {}

    Recorder log;

    void connectorDidEmitEvent(std::string event) override { log.add("event " + event); }
    void connectorDidChange() override { log.add("changed"); }
    void connectorDidSend(std::string record) override { log.add("sent " + record); }
    void connectorRequestsSendApproval(std::string request, XPCReply<bool> reply) override {
        log.add("approval " + request);
        reply(approve_);
    }

private:
    bool approve_;
};

// Records a connection's handlers. The handlers share the record, so they stay safe whichever
// thread lets go of the connection last.
struct HandlerLog {
    std::shared_ptr<Recorder> shared = std::make_shared<Recorder>();
    Recorder& log = *shared;

    void install(IPCConnection& connection) {
        connection.setInterruptionHandler([record = shared] { record->add("interrupted"); });
        connection.setInvalidationHandler([record = shared] { record->add("invalidated"); });
    }
};

// Whether `fd` has something to read (or has ended) within the guard time.
inline bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) == 1;
}

// One end of a stream socket that plays a peer by hand, read with a guard time.
class RawEnd {
public:
    explicit RawEnd(int fd) : fd_(fd) {}
    ~RawEnd() { ::close(fd_); }

    void write(const std::string& bytes) {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The next frame the other side sent, or none when the stream ended.
    std::optional<IPCFrame> readFrame() {
        for (;;) {
            if (auto frame = reader_.next()) {
                return frame;
            }
            if (!readable(fd_)) {
                ADD_FAILURE() << "nothing to read within the guard time";
                return std::nullopt;
            }
            std::span<char> room = reader_.prepare();
            const ssize_t count = ::read(fd_, room.data(), room.size());
            if (count <= 0) {
                return std::nullopt;
            }
            reader_.commit(static_cast<std::size_t>(count));
        }
    }
    // True when the other side has closed the stream already; never waits.
    bool closedNow() {
        char byte;
        return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
    // Sends `bytes` until they are out or the other side has gone; false then.
    bool send(const std::string& bytes) { return raw::sendAll(fd_, bytes); }
    // True when the other side has closed the stream.
    bool closedByPeer() {
        char byte;
        return readable(fd_) && ::read(fd_, &byte, 1) == 0;
    }
    // The challenge of the accepted frame the listener sent, or none.
    std::optional<std::string> readChallenge() {
        std::optional<IPCFrame> accepted = readFrame();
        std::optional<std::vector<std::string>> challenge =
            accepted ? IPCFrame::challenges(*accepted, IPCFrameKind::accepted) : std::nullopt;
        if (!challenge) {
            return std::nullopt;
        }
        return (*challenge)[0];
    }
    // The client's side of the handshake; false when the listener didn't go through it.
    bool greetListener() {
        std::optional<std::string> challenge = readChallenge();
        if (!challenge) {
            return false;
        }
        write(IPCFrame::hello(*challenge, raw::ownChallenge()).encode());
        std::optional<IPCFrame> welcome = readFrame();
        std::optional<std::vector<std::string>> echo =
            welcome ? IPCFrame::challenges(*welcome, IPCFrameKind::welcome) : std::nullopt;
        return echo && (*echo)[0] == raw::ownChallenge();
    }
    // The listener's side; false when the client didn't go through it.
    bool greetClient() {
        write(IPCFrame::accepted(raw::ownChallenge()).encode());
        std::optional<IPCFrame> hello = readFrame();
        std::optional<std::vector<std::string>> challenges =
            hello ? IPCFrame::challenges(*hello, IPCFrameKind::hello) : std::nullopt;
        if (!challenges || (*challenges)[0] != raw::ownChallenge()) {
            return false;
        }
        write(IPCFrame::welcome((*challenges)[1]).encode());
        return true;
    }

private:
    int fd_;
    IPCFrameReader reader_;
};

// A listening socket of a child process that never accepts, and exits when told to.
class ForkedListener {
public:
    // The child makes the socket itself: a listener is the process that called listen().
    explicit ForkedListener(const std::filesystem::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(hold_), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(hold_[1]);
            ::close(ready[0]);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(fd, 4) != 0) {
                ::_exit(1);
            }
            (void)!::write(ready[1], "r", 1);
            char byte;
            (void)!::read(hold_[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold_[0]);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the child didn't listen";
        ::close(ready[0]);
    }
    ~ForkedListener() { end(); }
    ForkedListener(const ForkedListener&) = delete;
    ForkedListener& operator=(const ForkedListener&) = delete;

    pid_t pid() const { return pid_; }
    // Lets the child exit and waits until it is gone.
    void end() {
        if (hold_[1] >= 0) {
            ::close(hold_[1]);
            hold_[1] = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = 0;
        }
    }

private:
    pid_t pid_ = 0;
    int hold_[2] = {-1, -1};
};

// A verifier with hooks that see each peer before and after it is checked.
class HookedVerifier final : public PeerVerifier {
public:
    using Hook = std::function<void(pid_t)>;
    HookedVerifier(std::shared_ptr<const PeerVerifier> inner, Hook before, Hook after)
        : inner_(std::move(inner)), before_(std::move(before)), after_(std::move(after)) {}
    bool verify(const PeerCredentials& peer, const PeerRequirement& requirement) const override {
        before_(peer.pid);
        const bool allowed = inner_->verify(peer, requirement);
        after_(peer.pid);
        return allowed;
    }

private:
    std::shared_ptr<const PeerVerifier> inner_;
    Hook before_;
    Hook after_;
};

}  // namespace orvell::testing
