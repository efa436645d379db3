#pragma once

// A program started for a test, with its standard output readable line by line. Reads wait at
// most a guard time and then give up, so a test fails instead of hanging; nothing here sleeps.
// Destroying a ChildProcess kills the program (its group, when it leads one) if it still runs and
// reaps it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvell::testing {

class ChildProcess {
public:
    struct Options {
        // Gives the program a pipe as its standard input (writeInput, closeInput); otherwise it
        // shares ours.
        bool writableInput = false;
        // Gives the program a terminal as its standard input instead (writeInput types into
        // it, closeInput hangs it up).
        bool terminalInput = false;
        // Sends its standard error to the same pipe as its output.
        bool mergeError = false;
        // Writes its standard error to this file instead (a chatty program's noise).
        std::optional<std::filesystem::path> errorFile;
        // Starts it as the leader of a process group of its own (killGroup ends them all).
        bool newProcessGroup = false;
        // "NAME=value" entries that replace or add to our environment.
        std::vector<std::string> environment;
    };

    // Starts `program` with `arguments`; throws std::system_error when it can't be started.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line the program writes, without its newline; none when its output ends or the
    // guard time passes first.
    std::optional<std::string> readLine(std::chrono::milliseconds guard = std::chrono::seconds(20));
    // Reads lines until one equals `line`; false when the output ends or the guard passes first.
    bool waitForLine(const std::string& line,
                     std::chrono::milliseconds guard = std::chrono::seconds(20));
    // Every line until the output ends (the program has exited or closed it).
    std::vector<std::string> readRemainingLines(
        std::chrono::milliseconds guard = std::chrono::seconds(20));

    // Writes all of `bytes` to the program's input; false when it is closed or wasn't asked for.
    bool writeInput(std::string_view bytes);
    // Closes the program's input, so it reads the end.
    void closeInput();
    // Exactly `count` bytes of its output (lines not yet read come first); none when the output
    // ends or the guard time passes first.
    std::optional<std::string> readBytes(
        std::size_t count, std::chrono::milliseconds guard = std::chrono::seconds(20));

    // Kills the program's process group (SIGKILL) and reaps the program; for a program started
    // with newProcessGroup.
    void killGroup();
    // Kills the program at once (SIGKILL) and reaps it.
    void kill();
    // Waits until the program ends (its output first); its exit status, or none when it was
    // killed by a signal or the guard passed.
    std::optional<int> wait(std::chrono::milliseconds guard = std::chrono::seconds(20));

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    void reap();

    pid_t pid_ = -1;
    int output_ = -1;
    int input_ = -1;
    bool group_ = false;
    bool ended_ = false;
    std::string buffered_;
    std::optional<int> status_;
};

// The folder of the running test program, where every program of the build lands.
std::filesystem::path programFolder();

}  // namespace orvell::testing
