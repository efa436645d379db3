/*
 * Sends each log entry as one datagram to a Unix socket and writes it as a text line to an error
 * descriptor when that is a terminal, or when it is a file and the datagram did not go out.
 * write() drives both: it connects on demand, sends without blocking, then decides about the line.
 * The socket and the time of the next connection attempt are shared under mutex_, which the
 * methods ending in Locked expect to be held already. The kind of error target is settled in the
 * constructor, so it is read without the lock, and the text line is written after the lock is
 * released.
 */
#include "platform/logging/JournalSink.hpp"

#include "platform/logging/TerminalText.hpp"

#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace orvell {

namespace {

std::atomic<long> cachedProcessId{0};

void refreshProcessId() {
    cachedProcessId.store(static_cast<long>(::getpid()), std::memory_order_relaxed);
}

// On the syslog scale a lower number is more severe. Each result must stay a single digit, because
// datagram() turns it into one character.
int priorityOf(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return 7;
        case LogLevel::info:
            return 6;
        case LogLevel::notice:
            return 5;
        case LogLevel::error:
            return 3;
        case LogLevel::fault:
            return 2;
    }
    return 5;
}

// One field: "NAME=value\n", or, for a value holding a line end, the name, a line end, the
// value's length as 8 little-endian bytes, the value and a line end.
void appendField(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    if (value.find('\n') == std::string_view::npos) {
        out.push_back('=');
        out.append(value);
        out.push_back('\n');
        return;
    }
    out.push_back('\n');
    std::uint64_t size = value.size();
    // Shifting puts the lowest byte first whatever the host's byte order: a size of 300 (0x12c)
    // goes out as 2c 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>(size & 0xff));
        size >>= 8;
    }
    out.append(value);
    out.push_back('\n');
}

// The result is a view into the caller's text, so it must not outlive the entry. A shorter message
// comes back whole.
std::string_view cut(std::string_view message) {
    return message.substr(0, JournalSink::kLongestMessage);
}

std::string localTime() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    ::localtime_r(&now.tv_sec, &parts);
    char text[48];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    // Starts on strftime's terminator, so the milliseconds join the 19 characters before it;
    // 7,450,000 ns divides down to 7 and prints as ".007".
    std::snprintf(text + length, sizeof text - length, ".%03ld", now.tv_nsec / 1'000'000);
    return text;
}

// Character device 1:3 is the null device on Linux; comparing numbers recognises it under any
// path.
bool isNullDevice(const struct stat& status) {
    return S_ISCHR(status.st_mode) && status.st_rdev == makedev(1, 3);
}

}  // namespace

long JournalSink::processId() {
    static std::once_flag registered;
    // Registered once, since each further pthread_atfork would add another handler. The handler
    // runs in the child, where the cached id would otherwise still be the parent's.
    std::call_once(registered, [] {
        refreshProcessId();
        ::pthread_atfork(nullptr, nullptr, refreshProcessId);
    });
    return cachedProcessId.load(std::memory_order_relaxed);
}

JournalSink::JournalSink() : JournalSink(Options{}) {}

JournalSink::JournalSink(Options options) : options_(std::move(options)) {
    program_ =
        options_.program.empty() ? std::string(program_invocation_short_name) : options_.program;
    struct stat status {};
    // A negative, closed or null-device descriptor leaves errorTarget_ at its initial value.
    if (options_.errorDescriptor >= 0 && ::fstat(options_.errorDescriptor, &status) == 0 &&
        !isNullDevice(status)) {
        errorTarget_ =
            ::isatty(options_.errorDescriptor) == 1 ? ErrorTarget::terminal : ErrorTarget::file;
    }
    (void)processId();
}

JournalSink::~JournalSink() {
    std::lock_guard lock(mutex_);
    closeLocked();
}

bool JournalSink::accepts(LogLevel) const {
    if (errorTarget_ != ErrorTarget::none) {
        return true;
    }
    std::lock_guard lock(mutex_);
    // Mirrors connectLocked(): without an error target, entries are declined only while
    // disconnected and still waiting for the next attempt.
    return socket_ >= 0 || !looked_ || options_.now() >= nextLook_;
}

bool JournalSink::reachesJournal() const {
    std::lock_guard lock(mutex_);
    return socket_ >= 0;
}

bool JournalSink::connectLocked(Clock::time_point now) {
    if (socket_ >= 0) {
        return true;
    }
    if (looked_ && now < nextLook_) {
        return false;
    }
    looked_ = true;
    // Set before anything can fail, so every failed attempt below also waits out the interval.
    nextLook_ = now + options_.retryInterval;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = options_.socketPath;
    // An exact fit is refused too, which leaves a zero byte from the cleared address to end the
    // path.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    socket_ = fd;
    return true;
}

void JournalSink::closeLocked() {
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
}

void JournalSink::write(const LogEntry& entry) {
    bool sent = false;
    {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = options_.now();
        if (connectLocked(now)) {
            const std::string bytes = datagram(entry, program_);
            if (::send(socket_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
                // These errors concern this entry or this moment, such as a full queue or an
                // oversized datagram, so the socket is kept and only this send is given up.
                sent = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS &&
                       errno != EMSGSIZE && errno != EINTR) {
                // The journal went away (or restarted): look for it again later.
                closeLocked();
                // Counts the wait from this failure; the time set when connecting may be long past
                // and would allow an immediate retry.
                nextLook_ = now + options_.retryInterval;
            }
        }
    }
    if (errorTarget_ == ErrorTarget::terminal || (!sent && errorTarget_ == ErrorTarget::file)) {
        writeError(entry);
    }
}

void JournalSink::writeError(const LogEntry& entry) const {
    const std::string line = terminalLine(entry, program_, processId(), localTime());
    std::size_t written = 0;
    // write() may take only part of the line, so the loop goes on from what was taken. An
    // interrupted call is repeated; any other failure drops the rest.
    while (written < line.size()) {
        const ssize_t put =
            ::write(options_.errorDescriptor, line.data() + written, line.size() - written);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return;
        }
        written += static_cast<std::size_t>(put);
    }
}

std::string JournalSink::datagram(const LogEntry& entry, std::string_view program) {
    const std::string_view message = cut(entry.message);
    std::string out;
    // The fixed names and separators take 74 bytes, and a length-prefixed value adds 8; the
    // reservation only saves reallocations.
    out.reserve(96 + program.size() + entry.bundleIdentifier.size() + entry.category.size() +
                message.size());
    const char priority = static_cast<char>('0' + priorityOf(entry.level));
    appendField(out, "PRIORITY", std::string_view(&priority, 1));
    appendField(out, "SYSLOG_IDENTIFIER", program);
    appendField(out, "ORVELL_SUBSYSTEM", entry.bundleIdentifier);
    appendField(out, "ORVELL_CATEGORY", entry.category);
    appendField(out, "MESSAGE", message);
    return out;
}

std::string JournalSink::terminalLine(const LogEntry& entry, std::string_view program, long pid,
                                      std::string_view time) {
    std::string line;
    line.reserve(time.size() + program.size() + entry.category.size() + entry.message.size() + 24);
    line.append(time);
    line.push_back(' ');
    line.append(program);
    line.push_back('[');
    line.append(std::to_string(pid));
    line.append("] ");
    line.append(entry.category);
    line.append(": ");
    // One line per entry, and nothing in it that a terminal would act on.
    line.append(terminalSafe(cut(entry.message)));
    line.push_back('\n');
    return line;
}

}  // namespace orvell
