#pragma once

// JournalSink: where every Orvell program's log lines go. Each line is one datagram of the
// systemd journal's native protocol (SYSLOG_IDENTIFIER = the program, PRIORITY, ORVELL_SUBSYSTEM
// = the bundle identifier, ORVELL_CATEGORY, MESSAGE), so `journalctl --user -t OrvellNotes` and
// `journalctl ORVELL_CATEGORY=xpc` find it. While the journal's socket can't be reached, and
// whenever standard error is a terminal, the line also goes to standard error as
// "<time> <program>[<pid>] <category>: <message>". An unreachable journal is looked for again
// only after `retryInterval`.
//
// A line costs one datagram (sent without waiting: a congested journal drops it rather than
// stall the program), or one write to standard error; when nothing reads (no journal, standard
// error closed or /dev/null) it costs nothing: accepts() says so before the message is made. The
// process id is read once, and again in the child after a fork. Safe from any thread.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/logging/Logger.hpp"

namespace orvell {

class JournalSink final : public LogSink {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";
    // A longer message is cut there (a datagram has to fit the socket's buffer).
    static constexpr std::size_t kLongestMessage = 48 * 1024;

    struct Options {
        std::string socketPath = std::string(kJournalSocket);
        // Standard error; not owned, never closed.
        int errorDescriptor = 2;
        // The program's name; empty: this process's own short name.
        std::string program;
        Clock::duration retryInterval = std::chrono::seconds(30);
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
    };

    JournalSink();
    explicit JournalSink(Options options);
    ~JournalSink() override;
    JournalSink(const JournalSink&) = delete;
    JournalSink& operator=(const JournalSink&) = delete;

    bool accepts(LogLevel level) const override;
    void write(const LogEntry& entry) override;

    // Whether the last line went to the journal.
    bool reachesJournal() const;
    const std::string& program() const { return program_; }

    // The native-protocol datagram of one line.
    static std::string datagram(const LogEntry& entry, std::string_view program);
    // The line standard error gets, with its line end; `time` is already formatted.
    static std::string terminalLine(const LogEntry& entry, std::string_view program, long pid,
                                    std::string_view time);
    // This process's id, kept up to date across forks without asking the kernel each time.
    static long processId();

private:
    enum class ErrorTarget { none, file, terminal };

    bool connectLocked(Clock::time_point now);
    void closeLocked();
    void writeError(const LogEntry& entry) const;

    Options options_;
    std::string program_;
    ErrorTarget errorTarget_ = ErrorTarget::none;
    mutable std::mutex mutex_;
    int socket_ = -1;
    bool looked_ = false;
    Clock::time_point nextLook_{};
};

}  // namespace orvell
