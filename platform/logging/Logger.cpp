/*
 * Turns a format and its arguments into message text and hands the finished entry to the sink the
 * process uses at that moment. Logger::log takes a shared reference to that sink, asks whether it
 * wants the level, and only then formats and writes. The sink slot is shared by the whole process
 * and guarded by one mutex, which is released before the sink is called. The capturing sink guards
 * its stored lines with a mutex of its own, and a scoped capture swaps the slot on entry and back
 * on exit.
 */
#include "platform/logging/Logger.hpp"

#include "platform/logging/JournalSink.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace orvell {

namespace {

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out the slot itself, so a caller must hold sinkMutex for as long as it uses the reference.
// The journal sink is made on the first call, even when that call comes from install(), which then
// answers it as the previous sink.
std::shared_ptr<LogSink>& installedSink() {
    static std::shared_ptr<LogSink> sink = std::make_shared<JournalSink>();
    return sink;
}

struct Conversion {
    // An argument shows only when its conversion says "public" (and not also "private").
    bool isPublic = false;
    bool isPrivate = false;
    bool asBool = false;
    char kind = 's';  // s, d (signed), u (unsigned), x, f, @
};

std::string render(const LogArgument& argument, const Conversion& conversion) {
    // Private wins: "%{public,private}s" shows <private>, and so does a plain "%s".
    if (conversion.isPrivate || !conversion.isPublic) {
        return "<private>";
    }
    return std::visit(
        [&](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::string_view>) {
                return std::string(value);
            } else if constexpr (std::is_same_v<T, bool>) {
                // Without the "bool" flag, true prints as "true" under %s or %@ but as "1" under
                // %d.
                if (conversion.asBool || conversion.kind == 's' || conversion.kind == '@') {
                    return value ? "true" : "false";
                }
                return value ? "1" : "0";
            } else if constexpr (std::is_same_v<T, double>) {
                char buffer[64];
                // Every kind but 'f' takes the short form: 0.5 gives "0.500000" under %f and "0.5"
                // under %d.
                std::snprintf(buffer, sizeof buffer, conversion.kind == 'f' ? "%f" : "%g", value);
                return buffer;
            } else {
                if (conversion.asBool) {
                    return value != 0 ? "true" : "false";
                }
                if (conversion.kind == 'x') {
                    char buffer[32];
                    // Signed values were widened to 64 bits, so -1 prints as sixteen f's even when
                    // it came from an int.
                    std::snprintf(buffer, sizeof buffer, "%llx",
                                  static_cast<unsigned long long>(value));
                    return buffer;
                }
                return std::to_string(value);
            }
        },
        argument.value());
}

}  // namespace

std::shared_ptr<LogSink> LogSink::install(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(sinkMutex());
    // The move leaves the slot empty for a moment; it is filled again before the lock is released,
    // so no other thread sees the gap.
    std::shared_ptr<LogSink> previous = std::move(installedSink());
    installedSink() = std::move(sink);
    return previous;
}

std::shared_ptr<LogSink> LogSink::current() {
    // The copy made under the lock keeps the sink alive while the caller writes to it, even if
    // another thread installs a different one meanwhile.
    std::lock_guard lock(sinkMutex());
    return installedSink();
}

void CapturingLogSink::write(const LogEntry& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
}

std::vector<LogEntry> CapturingLogSink::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> CapturingLogSink::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> messages;
    for (const LogEntry& entry : entries_) {
        messages.push_back(entry.message);
    }
    return messages;
}

bool CapturingLogSink::contains(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const LogEntry& entry) { return entry.message == message; });
}

void CapturingLogSink::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

ScopedLogCapture::ScopedLogCapture()
    : sink_(std::make_shared<CapturingLogSink>()), previous_(LogSink::install(sink_)) {}

ScopedLogCapture::~ScopedLogCapture() {
    // Puts back what was there at construction, whatever is installed now, so nested captures must
    // end in reverse order.
    LogSink::install(std::move(previous_));
}

std::string formatLogMessage(std::string_view format,
                             std::initializer_list<LogArgument> arguments) {
    std::string message;
    message.reserve(format.size() + 16 * arguments.size());
    const LogArgument* next = arguments.begin();
    std::size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        if (c != '%') {
            message.push_back(c);
            ++i;
            continue;
        }
        // Remembers the percent sign, so text that turns out not to be a conversion can be copied
        // unchanged.
        const std::size_t start = i++;
        if (i < format.size() && format[i] == '%') {
            message.push_back('%');
            ++i;
            continue;
        }
        Conversion conversion;
        if (i < format.size() && format[i] == '{') {
            const std::size_t close = format.find('}', i);
            // With no closing brace the rest of the format is copied as it stands and formatting
            // ends.
            if (close == std::string_view::npos) {
                message.append(format.substr(start));
                break;
            }
            std::string_view flags = format.substr(i + 1, close - i - 1);
            // Takes one flag per pass: "bool,public" gives "bool", then "public". Unknown flags
            // are ignored and spaces are not trimmed.
            while (!flags.empty()) {
                const std::size_t comma = flags.find(',');
                const std::string_view flag = flags.substr(0, comma);
                conversion.isPublic = conversion.isPublic || flag == "public";
                conversion.isPrivate = conversion.isPrivate || flag == "private";
                conversion.asBool = conversion.asBool || flag == "bool";
                flags = comma == std::string_view::npos ? "" : flags.substr(comma + 1);
            }
            i = close + 1;
        }
        while (i < format.size() && (format[i] == 'l' || format[i] == 'z' || format[i] == 'h')) {
            ++i;  // length modifiers: the argument carries its own width
        }
        // The format ended before a conversion letter, so "50%" comes out as "50%".
        if (i >= format.size()) {
            message.append(format.substr(start));
            break;
        }
        const char kind = format[i++];
        switch (kind) {
            case 's':
            case '@':
            case 'f':
            case 'x':
                conversion.kind = kind;
                break;
            case 'd':
            case 'i':
            case 'u':
                // Signedness comes from the argument's stored type, so %u and %i need no case of
                // their own.
                conversion.kind = 'd';
                break;
            default:
                // Copies the whole sequence, flags and length letters included, and uses up no
                // argument.
                message.append(format.substr(start, i - start));  // not a conversion we know
                continue;
        }
        // Too few arguments still give a line, with a marker for each gap; surplus arguments are
        // ignored.
        if (next == arguments.end()) {
            message.append("(missing)");
            continue;
        }
        message.append(render(*next++, conversion));
    }
    return message;
}

Logger::Logger(std::string bundleIdentifier, std::string category)
    : bundleIdentifier_(std::move(bundleIdentifier)), category_(std::move(category)) {}

void Logger::log(LogLevel level, std::string_view format,
                 std::initializer_list<LogArgument> arguments) const {
    const std::shared_ptr<LogSink> sink = LogSink::current();
    // A null sink can be installed, and then every line is dropped.
    if (!sink || !sink->accepts(level)) {
        return;
    }
    sink->write(LogEntry{bundleIdentifier_, category_, level, formatLogMessage(format, arguments)});
}

}  // namespace orvell
