// A program of the same user that tries to get served by a connection without being the program
// the connection requires, for the peer-check tests. Every mode prints what the connection did
// to its forged frame: "forged closed" (refused) or "forged answered".
//
//   OrvellIPCIntruder connect-fork-exec <socket> <program> [argument]...
//       Connects to <socket>, then forks: the parent becomes <program> in the pid that
//       connected, the child keeps the socket, answers the accepted frame's challenge and sends
//       a call.
//   OrvellIPCIntruder connect-fork-answer-exec <socket> <program> [argument]...
//       As connect-fork-exec, but the child writes its answer to the challenge and a call at
//       once and then becomes <program> too, with the connection's descriptor as last argument.
//   OrvellIPCIntruder listen-fork-exec <socket> <program> [argument]...
//       Listens on <socket> (printing "listening"), then forks: the parent becomes <program>
//       in the pid that listens, the child accepts, goes through the handshake and answers the
//       first call with a forged reply.
//   OrvellIPCIntruder connect-write-exec <socket> <program> [argument]...
//       Connects to <socket>, writes a whole call at once, then becomes <program> in the pid that
//       connected and wrote, with the connection's descriptor as last argument.
//   OrvellIPCIntruder listen-write-exec <socket> <program> [argument]...
//       Listens on <socket> (printing "listening"), accepts one connection, writes an accepted
//       frame, a welcome and a forged reply to the first call at once, then becomes <program> in
//       the pid that listened and wrote, with the connection's descriptor as last argument.
//   OrvellIPCIntruder write-forged <descriptor>
//       Sends a call on a connection it was handed (exec'd by a program that was served).
//   OrvellIPCIntruder receive-descriptor <program> [argument]...
//       Starts <program> with one end of a socketpair as its last argument, receives a
//       connection over it (SCM_RIGHTS) and sends a call on it.
//   OrvellIPCIntruder fexecve <program> [argument]...
//       Runs <program> from an open descriptor of its file.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/programs/RawFrames.hpp"

namespace {

using namespace orvell;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

[[noreturn]] void run(const std::vector<std::string>& command, bool fromDescriptor = false) {
    std::vector<char*> argv;
    for (const std::string& part : command) {
        argv.push_back(const_cast<char*>(part.c_str()));
    }
    argv.push_back(nullptr);
    if (fromDescriptor) {
        const int program = ::open(command[0].c_str(), O_RDONLY | O_CLOEXEC);
        ::fexecve(program, argv.data(), environ);
    } else {
        ::execv(command[0].c_str(), argv.data());
    }
    std::perror("exec");
    ::_exit(127);
}

// A socket listening at `socket`, after saying "listening"; -1 (said as "no socket") when it
// can't be made.
int listenAt(const std::string& socket) {
    const int listening = raw::listenOn(socket);
    say(listening < 0 ? "no socket" : "listening");
    return listening;
}

// Becomes `program` in this pid, handing it the connection `fd` as its last argument.
[[noreturn]] void runHolding(std::vector<std::string> program, int fd) {
    program.push_back(std::to_string(fd));
    run(program);
}

// An answer to call `id` that no genuine listener gave.
IPCFrame forgedReply(std::uint64_t id) {
    return IPCFrame{IPCFrameKind::reply, id, {}, {IPCValue::data("forged")}};
}

int forge(int fd) {
    IPCFrameReader reader;
    if (!raw::writeFrame(fd, raw::callFrame(77, "forged"))) {
        say("forged closed");
        return 0;
    }
    say(std::string("forged ") + raw::outcome(fd, reader));
    return 0;
}

// Connects to `socket` and forks: the parent becomes `program` in the pid that connected, the
// child answers the connection's descriptor (-1, said as "no connection", when there is none).
int connectThenFork(const std::string& socket, const std::vector<std::string>& program) {
    const int fd = raw::connectTo(socket);
    if (fd < 0) {
        say("no connection");
        return -1;
    }
    if (::fork() != 0) {
        run(program);
    }
    return fd;
}

int connectForkExec(const std::string& socket, std::vector<std::string> program) {
    const int fd = connectThenFork(socket, program);
    if (fd < 0) {
        return 1;
    }
    IPCFrameReader reader;
    if (!raw::greetListener(fd, reader) || !raw::writeFrame(fd, raw::callFrame(77, "forged"))) {
        say("forged closed");
        return 0;
    }
    say(std::string("forged ") + raw::outcome(fd, reader));
    return 0;
}

int connectForkAnswerExec(const std::string& socket, std::vector<std::string> program) {
    const int fd = connectThenFork(socket, program);
    if (fd < 0) {
        return 1;
    }
    IPCFrameReader reader;
    std::optional<IPCFrame> accepted = raw::readFrame(fd, reader);
    std::optional<std::vector<std::string>> challenge =
        accepted ? IPCFrame::challenges(*accepted, IPCFrameKind::accepted) : std::nullopt;
    if (!challenge) {
        say("no challenge");
        return 1;
    }
    // The answer and the call, written before the child becomes the genuine program.
    std::string bytes = IPCFrame::hello((*challenge)[0], raw::ownChallenge()).encode();
    bytes += raw::callFrame(1, "forged").encode();
    if (!raw::sendAll(fd, bytes)) {
        say("no connection");
        return 1;
    }
    runHolding(std::move(program), fd);
}

int listenForkExec(const std::string& socket, std::vector<std::string> program) {
    const int listening = listenAt(socket);
    if (listening < 0) {
        return 1;
    }
    if (::fork() != 0) {
        run(program);
    }
    const int fd = ::accept(listening, nullptr, nullptr);
    IPCFrameReader reader;
    if (fd < 0 || !raw::greetClient(fd, reader)) {
        say("forged closed");
        return 0;
    }
    std::optional<IPCFrame> call = raw::readFrame(fd, reader);
    if (!call) {
        say("forged closed");
        return 0;
    }
    raw::writeFrame(fd, forgedReply(call->id));
    say(std::string("forged ") + raw::outcome(fd, reader));
    return 0;
}

int connectWriteExec(const std::string& socket, std::vector<std::string> program) {
    const int fd = raw::connectTo(socket);
    if (fd < 0 || !raw::writeFrame(fd, raw::callFrame(1, "forged"))) {
        say("no connection");
        return 1;
    }
    runHolding(std::move(program), fd);
}

int listenWriteExec(const std::string& socket, std::vector<std::string> program) {
    const int listening = listenAt(socket);
    if (listening < 0) {
        return 1;
    }
    const int fd = ::accept(listening, nullptr, nullptr);
    // The welcome and the answer to the client's first call, before either was asked for.
    if (fd < 0 || !raw::writeFrame(fd, IPCFrame::accepted(raw::ownChallenge())) ||
        !raw::writeFrame(fd, IPCFrame::welcome(raw::ownChallenge())) ||
        !raw::writeFrame(fd, forgedReply(1))) {
        say("no connection");
        return 1;
    }
    ::close(listening);
    runHolding(std::move(program), fd);
}

int receiveDescriptor(std::vector<std::string> program) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        return 1;
    }
    if (::fork() == 0) {
        ::close(ends[0]);
        program.push_back(std::to_string(ends[1]));
        run(program);
    }
    ::close(ends[1]);
    const int fd = raw::receiveDescriptor(ends[0]);
    if (fd < 0) {
        say("no descriptor");
        return 1;
    }
    return forge(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 3 && args[0] == "connect-fork-exec") {
        return connectForkExec(args[1], {args.begin() + 2, args.end()});
    }
    if (args.size() >= 3 && args[0] == "listen-fork-exec") {
        return listenForkExec(args[1], {args.begin() + 2, args.end()});
    }
    if (args.size() >= 3 && args[0] == "connect-fork-answer-exec") {
        return connectForkAnswerExec(args[1], {args.begin() + 2, args.end()});
    }
    if (args.size() >= 3 && args[0] == "connect-write-exec") {
        return connectWriteExec(args[1], {args.begin() + 2, args.end()});
    }
    if (args.size() >= 3 && args[0] == "listen-write-exec") {
        return listenWriteExec(args[1], {args.begin() + 2, args.end()});
    }
    if (args.size() == 2 && args[0] == "write-forged") {
        return forge(std::stoi(args[1]));
    }
    if (args.size() >= 2 && args[0] == "receive-descriptor") {
        return receiveDescriptor({args.begin() + 1, args.end()});
    }
    if (args.size() >= 2 && args[0] == "fexecve") {
        run({args.begin() + 1, args.end()}, true);
    }
    std::fputs("usage: see the top of IPCIntruder.cpp\n", stderr);
    return 2;
}
