/*
 * Starts a program with posix_spawn and collects its output from a pipe in buffered_, which every
 * reading method shares. Only fill reads that pipe: it waits until a deadline at most, appends one
 * chunk and sets ended_ once the output is over. The readers turn their guard into one deadline
 * and loop over fill, so output that trickles in can't stretch the wait. Killing and waiting end
 * in reap, which sets pid_ to -1, so later calls and the destructor leave a collected process
 * alone.
 */
#include "tests/support/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace orvell::testing {

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments)
    : ChildProcess(program, arguments, Options{}) {}

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments, const Options& options) {
    int pipeEnds[2];
    // dup2 clears close-on-exec on its copies, so the program gets just its standard streams. If
    // it also inherited the writing end of its own input, closeInput would never show it the end.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    int inputEnds[2] = {-1, -1};
    const bool input = options.writableInput || options.terminalInput;
    // A terminal wins when both kinds of input are asked for.
    if (options.terminalInput) {
        // [0] the terminal the program reads, [1] the side that types into it.
        if (::openpty(&inputEnds[1], &inputEnds[0], nullptr, nullptr, nullptr) != 0) {
            // Kept first, because close may overwrite errno.
            const int error = errno;
            ::close(pipeEnds[0]);
            ::close(pipeEnds[1]);
            throw std::system_error(error, std::generic_category(), "openpty");
        }
        for (const int fd : inputEnds) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    } else if (options.writableInput && ::pipe2(inputEnds, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        throw std::system_error(error, std::generic_category(), "pipe2");
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    // mergeError wins over errorFile; with neither, the program shares our standard error.
    if (options.mergeError) {
        ::posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    } else if (options.errorFile) {
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.errorFile->c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (input) {
        ::posix_spawn_file_actions_adddup2(&actions, inputEnds[0], STDIN_FILENO);
    }
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only once `all` is complete: adding a string could move the others and
    // leave argv dangling.
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // Our environment with the given entries in place of those of the same name.
    std::vector<std::string> environment = options.environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // Whole names are compared: a given "PATH=/x" drops our "PATH=/usr/bin" but keeps
        // "PATHS=1".
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string& given : options.environment) {
            replaced = replaced || given.substr(0, given.find('=')) == name;
        }
        if (!replaced) {
            environment.emplace_back(text);
        }
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    // Group 0 in the attributes means a group numbered like the program's own pid, which is why
    // killGroup can signal -pid_.
    group_ = options.newProcessGroup;
    if (options.newProcessGroup) {
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attributes, 0);
    }
    // posix_spawn returns the error number instead of setting errno.
    const int error =
        ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    // The program holds its own copies by now. Our writing end of the output had to be closed, or
    // read would never report the end.
    if (input) {
        ::close(inputEnds[0]);
        input_ = inputEnds[1];
    }
    if (error != 0) {
        ::close(pipeEnds[0]);
        // A constructor that throws runs no destructor, so the descriptors are released here.
        closeInput();
        throw std::system_error(error, std::generic_category(), "posix_spawn " + program.string());
    }
    output_ = pipeEnds[0];
}

bool ChildProcess::writeInput(std::string_view bytes) {
    // A program that has gone makes the write fail instead of ending the test.
    static const bool ignoringBrokenPipes = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignoringBrokenPipes;
    // A write may take only part of the bytes: if 4 of 10 go through, the next round sends the
    // other 6.
    while (input_ >= 0 && !bytes.empty()) {
        const ssize_t written = ::write(input_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return input_ >= 0;
}

void ChildProcess::closeInput() {
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
}

// On giving up, the bytes that did arrive stay in buffered_ for the next read.
std::optional<std::string> ChildProcess::readBytes(std::size_t count,
                                                   std::chrono::milliseconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (buffered_.size() < count) {
        if (!fill(deadline)) {
            return std::nullopt;
        }
    }
    std::string bytes = buffered_.substr(0, count);
    buffered_.erase(0, count);
    return bytes;
}

ChildProcess::~ChildProcess() {
    closeInput();
    // killGroup comes first because it needs pid_; it also reaps, after which kill does nothing.
    if (group_) {
        killGroup();
    }
    kill();
    if (output_ >= 0) {
        ::close(output_);
    }
}

// True means that new bytes were added. On false, ended_ tells the end of the output from a passed
// deadline.
bool ChildProcess::fill(std::chrono::steady_clock::time_point deadline) {
    if (ended_) {
        return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond counts as none left. A negative timeout would make poll wait
    // forever.
    if (left.count() <= 0) {
        return false;
    }
    pollfd entry{output_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready <= 0) {
        return false;
    }
    char chunk[4096];
    const ssize_t count = ::read(output_, chunk, sizeof chunk);
    if (count <= 0) {
        ended_ = true;
        return false;
    }
    buffered_.append(chunk, static_cast<std::size_t>(count));
    return true;
}

// The buffer is searched before the clock matters, so a line already read is returned even with a
// guard of zero. Text after the last newline is no line: "a\nbc" gives "a", then none, and "bc"
// stays buffered.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    for (;;) {
        const auto newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        if (!fill(deadline)) {
            return std::nullopt;
        }
    }
}

bool ChildProcess::waitForLine(const std::string& line, std::chrono::milliseconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        std::optional<std::string> next = readLine(left);
        if (!next) {
            return false;
        }
        if (*next == line) {
            return true;
        }
    }
}

// Returns the complete lines so far when the guard passes first. With "x\ny\nz" buffered, start
// ends at 4: "x" and "y" are returned and "z" is kept.
std::vector<std::string> ChildProcess::readRemainingLines(std::chrono::milliseconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (fill(deadline)) {
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t newline; (newline = buffered_.find('\n', start)) != std::string::npos;
         start = newline + 1) {
        lines.push_back(buffered_.substr(start, newline - start));
    }
    buffered_.erase(0, start);
    return lines;
}

// Blocks until the program is gone. A death by signal leaves status_ empty.
void ChildProcess::reap() {
    if (pid_ <= 0) {
        return;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        status_ = WEXITSTATUS(status);
    }
    // The system may reuse the pid once it is collected, so it must not be signalled again.
    pid_ = -1;
}

void ChildProcess::killGroup() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        reap();
    }
}

void ChildProcess::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap();
    }
}

// Reading on while waiting keeps the program from blocking on a full pipe, and the output stays
// available to the readers afterwards. A second call returns the stored status.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (fill(deadline)) {
    }
    if (!ended_) {
        kill();
        return std::nullopt;
    }
    reap();
    return status_;
}

std::filesystem::path programFolder() {
    // The link names the running binary, whatever the working directory is.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

}  // namespace orvell::testing
