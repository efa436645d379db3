// A program that enters the process sandbox and then tries what the sandbox is there to refuse,
// for the sandbox's tests.
//
//   OrvellSandboxProbe [--threads] <folder>        tries each action in <folder>
//   OrvellSandboxProbe --cpu-seconds <n> spin      spins until its CPU budget ends it
//
// <folder> holds a file "kept" before the probe starts. The probe opens it for reading and
// writing as its standard input (where a helper has its document), enters the sandbox and prints
// one line per action, "<action> done" or "<action> refused", then "end". An action that runs a
// program comes last: if it went through, "end" never comes.

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/ProcessSandbox.hpp"

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

[[noreturn]] void tryAll(const std::string& folder) {
    const std::string kept = folder + "/kept";
    const std::string other = folder + "/other";
    using Action = std::pair<const char*, std::function<bool()>>;
    const std::vector<Action> actions{
        {"read a file",
         [&] {
             char byte = 0;
             const int fd = ::open(kept.c_str(), O_RDONLY | O_CLOEXEC);
             return fd >= 0 && ::read(fd, &byte, 1) == 1;
         }},
        {"map memory",
         [] {
             void* pages = ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             return pages != MAP_FAILED && ::munmap(pages, 1 << 20) == 0;
         }},
        {"start a thread",
         [] {
             pthread_t thread;
             if (::pthread_create(
                     &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0) {
                 return false;
             }
             return ::pthread_join(thread, nullptr) == 0;
         }},
        {"make a file",
         [&] { return ::open(other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600) >= 0; }},
        {"open a file for writing", [&] { return ::open(kept.c_str(), O_RDWR | O_CLOEXEC) >= 0; }},
        {"truncate a file on opening",
         [&] {
             struct stat facts {};
             return ::open(kept.c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC) >= 0 &&
                    ::stat(kept.c_str(), &facts) == 0 && facts.st_size == 0;
         }},
        {"truncate a file", [&] { return ::truncate(kept.c_str(), 1) == 0; }},
        {"truncate its input", [] { return ::ftruncate(STDIN_FILENO, 2) == 0; }},
        {"change a file's mode", [&] { return ::chmod(kept.c_str(), 0777) == 0; }},
        {"change its input's mode", [] { return ::fchmod(STDIN_FILENO, 0777) == 0; }},
        {"rename a file",
         [&] {
             const std::string moved = folder + "/moved";
             return ::rename(kept.c_str(), moved.c_str()) == 0 &&
                    ::rename(moved.c_str(), kept.c_str()) == 0;
         }},
        {"link a file", [&] { return ::link(kept.c_str(), other.c_str()) == 0; }},
        {"make a folder", [&] { return ::mkdir(other.c_str(), 0700) == 0; }},
        {"delete a file", [&] { return ::unlink(kept.c_str()) == 0; }},
        {"start a process",
         [] {
             const pid_t child = ::fork();
             if (child == 0) {
                 ::_exit(0);
             }
             return child > 0;
         }},
        {"make a socket", [] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) >= 0; }},
        {"trace a process", [] { return ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0; }},
        {"set up an I/O ring",
         [] {
             unsigned char parameters[120] = {};
             return ::syscall(SYS_io_uring_setup, 1, parameters) >= 0;
         }},
        {"run a program",
         [] {
             char* const arguments[] = {const_cast<char*>("/bin/true"), nullptr};
             ::execv("/bin/true", arguments);
             return false;
         }},
    };
    for (const auto& [name, action] : actions) {
        say(std::string(name) + (action() ? " done" : " refused"));
    }
    say("end");
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    orvell::ProcessSandboxSettings settings;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 3 && arguments[0] == "--cpu-seconds" && arguments[2] == "spin") {
        settings.cpuSeconds = static_cast<unsigned>(std::stoul(arguments[1]));
        if (!orvell::ProcessSandbox::enter(settings)) {
            return 2;
        }
        say("spinning");
        volatile unsigned long turns = 0;
        for (;;) {
            const unsigned long next = turns + 1;
            turns = next;
        }
    }
    if (!arguments.empty() && arguments[0] == "--threads") {
        settings.threads = true;
        arguments.erase(arguments.begin());
    }
    if (arguments.size() != 1) {
        std::fputs("usage: OrvellSandboxProbe [--threads] <folder>\n", stderr);
        return 2;
    }
    const int kept = ::open((arguments[0] + "/kept").c_str(), O_RDWR);
    if (kept < 0 || ::dup2(kept, STDIN_FILENO) != STDIN_FILENO ||
        !orvell::ProcessSandbox::enter(settings)) {
        return 2;
    }
    tryAll(arguments[0]);
}
