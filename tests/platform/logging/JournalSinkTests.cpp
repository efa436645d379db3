/*
 * Checks where log lines end up: in the journal's datagram socket, on standard error, on both, or
 * nowhere. A JournalListener bound in a temporary folder plays the journal and parses what
 * arrives, while an ErrorPipe or a pseudo-terminal plays standard error. Fixture ties these to a
 * sink through its options and supplies a clock that the tests move by hand, so the 30-second wait
 * before a missing journal is looked for again takes no real time. The order of binding the
 * listener and writing the first line matters, because that write is what looks for the socket.
 */
#include "platform/logging/JournalSink.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

using namespace std::chrono_literals;

// A datagram socket bound at a path, as the journal listens; reads what arrives, parsed.
class JournalListener {
public:
    explicit JournalListener(const std::string& path)
        : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        // Zeroed first, so the copied path ends in a null byte; it has to be shorter than
        // `sun_path`.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        // A constructor can't use the ASSERT macros, so the outcome is kept for the test to check
        // through `bound`.
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~JournalListener() { ::close(fd_); }
    bool bound() const { return bound_; }

    // The next datagram's fields; none when none is waiting.
    std::optional<std::map<std::string, std::string>> next() {
        char buffer[65536];
        // One call takes one whole datagram. With MSG_DONTWAIT an empty queue gives -1 at once
        // instead of blocking, which lets tests check that nothing was sent.
        const ssize_t size = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (size < 0) {
            return std::nullopt;
        }
        return parse(std::string_view(buffer, static_cast<std::size_t>(size)));
    }

    // The native protocol: NAME=value lines, or NAME, a line end, a 64-bit little-endian length,
    // the value and a line end.
    static std::map<std::string, std::string> parse(std::string_view bytes) {
        std::map<std::string, std::string> fields;
        while (!bytes.empty()) {
            const std::size_t end = bytes.find('\n');
            const std::size_t equals = bytes.find('=');
            // An equals sign before the line end marks the short form. For "PRIORITY=3" the sign
            // is at 8 and the line end at 10, so the value is the one character at 9. Without any
            // equals sign `find` gives npos, which is larger than `end`, and the length form below
            // is taken.
            if (equals < end) {
                fields[std::string(bytes.substr(0, equals))] =
                    std::string(bytes.substr(equals + 1, end - equals - 1));
                bytes.remove_prefix(end + 1);
                continue;
            }
            const std::string name(bytes.substr(0, end));
            bytes.remove_prefix(end + 1);
            std::uint64_t size = 0;
            // Goes from the last length byte to the first, so byte 0 ends up lowest. The cast to
            // an unsigned byte keeps values from 0x80 up from being sign-extended into the higher
            // bits.
            for (int i = 7; i >= 0; --i) {
                size = (size << 8) | static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]);
            }
            // For "two\nlines" the length is 9: the value fills bytes 8 to 16, the closing line
            // end is byte 17, and 18 bytes are dropped before the next field.
            fields[name] = std::string(bytes.substr(8, size));
            EXPECT_EQ(bytes[8 + size], '\n');
            bytes.remove_prefix(8 + size + 1);
        }
        return fields;
    }

private:
    int fd_;
    bool bound_ = false;
};

// A pipe standing in for standard error when it is not a terminal.
struct ErrorPipe {
    int fds[2] = {-1, -1};
    // Non-blocking, so neither a full pipe nor an empty one can hang a test.
    ErrorPipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~ErrorPipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    std::string drain() const { return readAvailable(fds[0]); }

    // Takes what is there now and doesn't wait: the poll has a zero timeout, and an end or an
    // error stops the loop. It is static so that the terminal test can use it on a descriptor that
    // is no pipe.
    static std::string readAvailable(int fd) {
        std::string out;
        char buffer[4096];
        while (::poll(std::array<pollfd, 1>{{{fd, POLLIN, 0}}}.data(), 1, 0) > 0) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }
};

// What a log line of these tests is.
LogEntry entry(std::string message, LogLevel level = LogLevel::notice) {
    return LogEntry{"com.quillon.Orvell.Mac.Notes", "xpc", level, std::move(message)};
}

struct Fixture {
    testing::TemporaryFolder folder;
    std::string socketPath = (folder / "journal.socket").string();
    // Starts an hour past the clock's zero point and moves only when a test adds to it.
    JournalSink::Clock::time_point now = JournalSink::Clock::time_point{} + 1h;

    JournalSink::Options options(int errorDescriptor) {
        JournalSink::Options options;
        options.socketPath = socketPath;
        options.errorDescriptor = errorDescriptor;
        options.program = "OrvellNotes";
        // The clock function captures this fixture, so the fixture must outlive the sink and stay
        // where it is.
        options.now = [this] { return now; };
        return options;
    }
};

TEST(JournalSinkTest, EachLineIsOneDatagramWithTheProgramSubsystemCategoryAndPriority) {
    Fixture fixture;
    JournalListener journal(fixture.socketPath);
    ASSERT_TRUE(journal.bound());
    ErrorPipe error;
    auto sink = std::make_shared<JournalSink>(fixture.options(error.fds[1]));
    // The Logger call below reaches the sink through the installed one. The previous sink is put
    // back right after, so later tests don't log into this one's socket.
    const std::shared_ptr<LogSink> previous = LogSink::install(sink);
    Logger("com.quillon.Orvell.Mac.Notes", "xpc")
        .error("%s for %{public}s", "secret text", "Orvell Notes");
    LogSink::install(previous);
    // Written to the sink directly, past the Logger. A value with a line break can't travel as
    // NAME=value, so this line exercises the length form.
    sink->write(entry("two\nlines", LogLevel::info));

    const auto first = journal.next();
    ASSERT_TRUE(first);
    // Comparing the whole map also rules out extra fields. The plain %s shows as <private>, and
    // the error level becomes priority 3; the info line below becomes 6.
    EXPECT_EQ(*first, (std::map<std::string, std::string>{
                          {"MESSAGE", "<private> for Orvell Notes"},
                          {"ORVELL_CATEGORY", "xpc"},
                          {"ORVELL_SUBSYSTEM", "com.quillon.Orvell.Mac.Notes"},
                          {"PRIORITY", "3"},
                          {"SYSLOG_IDENTIFIER", "OrvellNotes"},
                      }));
    const auto second = journal.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->at("MESSAGE"), "two\nlines");
    EXPECT_EQ(second->at("PRIORITY"), "6");
    EXPECT_FALSE(journal.next());
    EXPECT_TRUE(sink->reachesJournal());
    // Standard error is no terminal and the journal has the lines: nothing is written there.
    EXPECT_EQ(error.drain(), "");
}

TEST(JournalSinkTest, WithoutAJournalLinesGoToStandardErrorUntilItIsFoundAgain) {
    Fixture fixture;
    ErrorPipe error;
    // Nothing is bound at the socket path yet, so the first write finds no journal.
    JournalSink sink(fixture.options(error.fds[1]));
    sink.write(entry("Orvell Notes is serving"));
    sink.write(entry("a \x1b[2J name"));
    const std::string written = error.drain();
    // `regex_match` has to cover the whole text, so exactly these two lines may have been written.
    // The escape byte must come out as the four visible characters \x1b, so that a logged name
    // can't steer a terminal.
    const std::regex line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} OrvellNotes\[(\d+)\] xpc: Orvell Notes is serving
\S+ \S+ OrvellNotes\[\d+\] xpc: a \\x1b\[2J name
)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(written, match, line)) << written;
    EXPECT_EQ(match[1].str(), std::to_string(::getpid()));

    // The journal comes up: it is looked for again only once the interval has passed.
    JournalListener journal(fixture.socketPath);
    ASSERT_TRUE(journal.bound());
    // The failed look happened at the fixture's starting time. At 29 seconds the listener is
    // already bound but isn't tried; one second more makes 30 and the next line finds it.
    fixture.now += 29s;
    sink.write(entry("still to standard error"));
    EXPECT_FALSE(journal.next());
    EXPECT_NE(error.drain().find("still to standard error"), std::string::npos);
    fixture.now += 1s;
    sink.write(entry("to the journal"));
    const auto found = journal.next();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->at("MESSAGE"), "to the journal");
    // Once the journal takes the line, standard error, being no terminal, gets nothing.
    EXPECT_EQ(error.drain(), "");
}

TEST(JournalSinkTest, AJournalThatGoesAwayIsLeftForStandardError) {
    Fixture fixture;
    ErrorPipe error;
    // Optional, so that the journal can end in mid-test, and built in place because a copy would
    // close the same descriptor twice.
    std::optional<JournalListener> journal(std::in_place, fixture.socketPath);
    ASSERT_TRUE(journal->bound());
    JournalSink sink(fixture.options(error.fds[1]));
    sink.write(entry("first"));
    ASSERT_TRUE(journal->next());
    journal.reset();
    // Closing the socket leaves its file in the folder; this removes that as well.
    std::filesystem::remove(fixture.socketPath);
    sink.write(entry("second"));
    EXPECT_FALSE(sink.reachesJournal());
    // The very line that fails to reach the journal is the one expected here, so it isn't lost in
    // the changeover.
    EXPECT_NE(error.drain().find("xpc: second"), std::string::npos);
}

TEST(JournalSinkTest, ATerminalGetsEveryLineBesideTheJournal) {
    Fixture fixture;
    JournalListener journal(fixture.socketPath);
    ASSERT_TRUE(journal.bound());
    int controller = -1;
    int terminal = -1;
    // The sink gets the terminal side; what it writes there can be read from the controller side.
    ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    {
        JournalSink sink(fixture.options(terminal));
        sink.write(entry("seen in both"));
    }
    EXPECT_TRUE(journal.next());
    // Makes the controller non-blocking, so that reading what the sink wrote can't hang the test.
    const int flags = ::fcntl(controller, F_GETFL);
    ::fcntl(controller, F_SETFL, flags | O_NONBLOCK);
    EXPECT_NE(ErrorPipe::readAvailable(controller).find("OrvellNotes["), std::string::npos);
    ::close(terminal);
    ::close(controller);
}

TEST(JournalSinkTest, WhenNothingReadsNoLineIsMade) {
    Fixture fixture;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    JournalSink sink(fixture.options(null));
    // Not looked for yet: the first line looks.
    EXPECT_TRUE(sink.accepts(LogLevel::error));
    sink.write(entry("lost"));
    // The failed look of the first line is remembered: with no journal and /dev/null as standard
    // error, callers learn that a line would go nowhere.
    EXPECT_FALSE(sink.accepts(LogLevel::error));
    fixture.now += 30s;
    // The wait is over and a new look is due, so lines are accepted again although still nothing
    // listens.
    EXPECT_TRUE(sink.accepts(LogLevel::error));
    // A descriptor of -1 stands for having no standard error at all, with the same outcome.
    JournalSink closed(fixture.options(-1));
    closed.write(entry("lost too"));
    EXPECT_FALSE(closed.accepts(LogLevel::info));
    ::close(null);
}

TEST(JournalSinkTest, TheProcessIdIsTheChildsAfterAFork) {
    const long parent = JournalSink::processId();
    EXPECT_EQ(parent, ::getpid());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status, 0 when its id is its own and not the parent's.
    // `_exit` keeps it from running the parent's exit handlers and the rest of the tests.
    if (child == 0) {
        ::_exit(JournalSink::processId() == ::getpid() && JournalSink::processId() != parent ? 0
                                                                                             : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(JournalSinkTest, ALongMessageIsCutToFitOneDatagram) {
    const std::string message(JournalSink::kLongestMessage + 100, 'x');
    // `parse` is static, so the datagram can be examined without a socket; its own check on the
    // closing line end also shows that the cut message is still well formed.
    const auto fields =
        JournalListener::parse(JournalSink::datagram(entry(message), "OrvellNotes"));
    EXPECT_EQ(fields.at("MESSAGE").size(), JournalSink::kLongestMessage);
}

}  // namespace
}  // namespace orvell
