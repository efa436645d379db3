// A program of the same user that tries to get served by a connection without being the program
// the connection requires, for the peer-check tests. Every mode prints what the connection did
// to its forged frame: "forged closed" (refused) or "forged answered".
//
//   OrvellIPCIntruder connect-fork-exec <socket> <program> [argument]...
//       Connects to <socket>, then forks: the parent becomes <program> in the pid that
//       connected, the child keeps the socket, waits for the accepted frame and sends a call.
//   OrvellIPCIntruder listen-fork-exec <socket> <program> [argument]...
//       Listens on <socket> (printing "listening"), then forks: the parent becomes <program>
//       in the pid that listens, the child accepts, sends the accepted frame and answers the
//       first call with a forged reply.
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

int forge(int fd) {
    IPCFrameReader reader;
    if (!raw::writeFrame(fd, raw::callFrame(77, "forged"))) {
        say("forged closed");
        return 0;
    }
    say(std::string("forged ") + raw::outcome(fd, reader));
    return 0;
}

int connectForkExec(const std::string& socket, std::vector<std::string> program) {
    const int fd = raw::connectTo(socket);
    if (fd < 0) {
        say("no connection");
        return 1;
    }
    if (::fork() != 0) {
        run(program);
    }
    IPCFrameReader reader;
    std::optional<IPCFrame> accepted = raw::readFrame(fd, reader);
    if (!accepted || accepted->kind != IPCFrameKind::accepted) {
        say("forged closed");
        return 0;
    }
    if (!raw::writeFrame(fd, raw::callFrame(77, "forged"))) {
        say("forged closed");
        return 0;
    }
    say(std::string("forged ") + raw::outcome(fd, reader));
    return 0;
}

int listenForkExec(const std::string& socket, std::vector<std::string> program) {
    const int listening = raw::listenOn(socket);
    if (listening < 0) {
        say("no socket");
        return 1;
    }
    say("listening");
    if (::fork() != 0) {
        run(program);
    }
    const int fd = ::accept(listening, nullptr, nullptr);
    IPCFrameReader reader;
    if (fd < 0 || !raw::writeFrame(fd, IPCFrame::accepted())) {
        say("forged closed");
        return 0;
    }
    std::optional<IPCFrame> call = raw::readFrame(fd, reader);
    if (!call) {
        say("forged closed");
        return 0;
    }
    IPCFrame reply{IPCFrameKind::reply, call->id, {}, {}};
    reply.arguments.push_back(IPCValue::data("forged"));
    raw::writeFrame(fd, reply);
    say(std::string("forged ") + raw::outcome(fd, reader));
    return 0;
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
