#pragma once

// Logger: the system log of one program area. Every line carries the program's bundle
// identifier (the journal's ORVELL_SUBSYSTEM) and a category ("connection", "xpc", ...). Messages
// use the log format of the system's own lines:
//
//   logger.info("%{public}s restarted", name);
//   logger.info("Replayed %{public}ld events", count);
//   logger.info("Orvell Messages is serving (relaxed signing check: %{bool,public}d)", false);
//
// Conversions: s, d, i, u, ld, lld, lu, llu, zu, x, f, @ and %%; the flags in braces are
// "public", "private" and "bool" (true/false). An argument is written as <private> unless its
// conversion is marked "public": mark only what may be read by anyone who reads the system log.
// Never log tokens, codes, message texts or file contents, whatever the flag. Arguments are only
// ever substituted, never read as a format.
//
// Lines go to a process-wide sink: the systemd journal (JournalSink) by default; tests install a
// CapturingLogSink. A line nobody would read is not even formatted.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace orvell {

enum class LogLevel { debug, info, notice, error, fault };

struct LogEntry {
    std::string bundleIdentifier;
    std::string category;
    LogLevel level = LogLevel::notice;
    std::string message;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    // Whether a line of that level would reach anyone; when not, it is not made at all.
    virtual bool accepts(LogLevel) const { return true; }
    virtual void write(const LogEntry& entry) = 0;

    // Makes `sink` the process's sink and answers the one it replaces.
    static std::shared_ptr<LogSink> install(std::shared_ptr<LogSink> sink);
    static std::shared_ptr<LogSink> current();
};

// Keeps every line, for tests. Safe from any thread.
class CapturingLogSink final : public LogSink {
public:
    void write(const LogEntry& entry) override;
    std::vector<LogEntry> entries() const;
    std::vector<std::string> messages() const;
    bool contains(std::string_view message) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogEntry> entries_;
};

// Installs a CapturingLogSink for its lifetime, then puts the previous sink back.
class ScopedLogCapture {
public:
    ScopedLogCapture();
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    CapturingLogSink& sink() { return *sink_; }
    std::vector<std::string> messages() const { return sink_->messages(); }
    bool contains(std::string_view message) const { return sink_->contains(message); }

private:
    std::shared_ptr<CapturingLogSink> sink_;
    std::shared_ptr<LogSink> previous_;
};

// One argument of a log line.
class LogArgument {
public:
    LogArgument(std::string_view text) : value_(text) {}
    LogArgument(const std::string& text) : value_(std::string_view(text)) {}
    LogArgument(const char* text) : value_(std::string_view(text ? text : "(null)")) {}
    LogArgument(bool flag) : value_(flag) {}
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
        LogArgument(I number)
        : value_(static_cast<std::int64_t>(number)) {}
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
        LogArgument(I number)
        : value_(static_cast<std::uint64_t>(number)) {}
    LogArgument(double number) : value_(number) {}

    using Value = std::variant<std::string_view, bool, std::int64_t, std::uint64_t, double>;
    const Value& value() const { return value_; }

private:
    Value value_;
};

// The message a format and its arguments make (exposed for tests).
std::string formatLogMessage(std::string_view format, std::initializer_list<LogArgument> arguments);

class Logger {
public:
    Logger(std::string bundleIdentifier, std::string category);

    template <class... Args>
    void debug(std::string_view format, const Args&... args) const {
        log(LogLevel::debug, format, {LogArgument(args)...});
    }
    template <class... Args>
    void info(std::string_view format, const Args&... args) const {
        log(LogLevel::info, format, {LogArgument(args)...});
    }
    template <class... Args>
    void notice(std::string_view format, const Args&... args) const {
        log(LogLevel::notice, format, {LogArgument(args)...});
    }
    template <class... Args>
    void error(std::string_view format, const Args&... args) const {
        log(LogLevel::error, format, {LogArgument(args)...});
    }
    template <class... Args>
    void fault(std::string_view format, const Args&... args) const {
        log(LogLevel::fault, format, {LogArgument(args)...});
    }

    void log(LogLevel level, std::string_view format,
             std::initializer_list<LogArgument> arguments) const;

    const std::string& bundleIdentifier() const { return bundleIdentifier_; }
    const std::string& category() const { return category_; }

private:
    std::string bundleIdentifier_;
    std::string category_;
};

}  // namespace orvell
