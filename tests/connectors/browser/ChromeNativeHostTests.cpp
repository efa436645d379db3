/*
 * Drives the native messaging host over real pipes, with the test playing both the browser and the
 * bridge behind it. The fixture runs the host's core on a second thread, writes framed messages
 * into its input and reads frames from its output, while a fake transport keeps each poll open
 * until the test answers it. Sleeping and exiting are replaced by functions that just record, so
 * retries cost no time and the test process survives. What both threads touch is guarded by a
 * mutex, either the transport's or the fixture's. A run ends when the input's write end is closed,
 * after which the thread can be joined.
 */
#include "connectors/browser/ChromeNativeHost.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "kit/protocol/json/JsonText.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"

namespace orvell::browser {
namespace {

using namespace std::chrono_literals;

// The limit applies to each wait separately, so a test with several waits can take longer than
// this before it gives up.
constexpr auto kGuard = 20s;  // generous: only a broken host waits this long

// A bridge whose polls wait until the test answers them.
class FakeTransport final : public BridgeTransport {
public:
    // Keeps the callback instead of calling it, so the host sees a long poll that stays open. The
    // request goes into a list that is not shortened when a poll is answered, which is why
    // waitForPoll(1) still works after later polls have come.
    void poll(const BridgePollRequest& request,
              std::function<void(std::optional<BridgePollReply>)> reply) override {
        std::lock_guard lock(mutex_);
        polls_.push_back(request);
        pending_.push_back(std::move(reply));
        changed_.notify_all();
    }
    void deliver(const ExtensionResult& result, std::function<void(bool)> reply) override {
        {
            std::lock_guard lock(mutex_);
            deliveries_.push_back(result);
            changed_.notify_all();
        }
        // Called with the mutex released: a callback that came back into this transport, say with
        // a new poll, would otherwise deadlock on it.
        reply(true);
    }

    // The n-th poll (from 1), once it arrived.
    BridgePollRequest waitForPoll(std::size_t n) {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, kGuard, [&] { return polls_.size() >= n; }))
            << "poll " << n << " never came";
        // EXPECT_TRUE does not leave the function, so after a timeout the index has to be checked
        // again; an empty request is returned rather than reading past the end.
        return polls_.size() >= n ? polls_[n - 1] : BridgePollRequest{};
    }
    // Returns a copy of everything delivered so far, which can be more than n. Tests that need an
    // exact number therefore check the size as well.
    std::vector<ExtensionResult> waitForDeliveries(std::size_t n) {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, kGuard, [&] { return deliveries_.size() >= n; }));
        return deliveries_;
    }
    std::size_t pollCount() {
        std::lock_guard lock(mutex_);
        return polls_.size();
    }
    // Answers the oldest waiting poll.
    void answer(std::optional<BridgePollReply> reply) {
        // The callback is moved out under the lock and called after it is released, because an
        // answer can lead straight to the next poll, which takes the same mutex.
        std::function<void(std::optional<BridgePollReply>)> callback;
        {
            std::unique_lock lock(mutex_);
            EXPECT_TRUE(changed_.wait_for(lock, kGuard, [&] { return !pending_.empty(); }));
            if (pending_.empty()) {
                return;
            }
            callback = std::move(pending_.front());
            pending_.pop_front();
        }
        callback(std::move(reply));
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<BridgePollRequest> polls_;
    std::deque<std::function<void(std::optional<BridgePollReply>)>> pending_;
    std::vector<ExtensionResult> deliveries_;
};

// Owns both ends of a pipe. Closing sets the descriptor to -1, so a test can close one end early
// and the destructor does not close that number again, which by then might belong to another file.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (fds[0] >= 0) {
            ::close(std::exchange(fds[0], -1));
        }
    }
    void closeWrite() {
        if (fds[1] >= 0) {
            ::close(std::exchange(fds[1], -1));
        }
    }
    int fds[2]{-1, -1};
};

// Collects bytes until the size is reached, since a pipe may hand over a message in pieces. On a
// timeout or an early end it records a failure and returns what it has, so callers must look at
// the length before using the result.
std::string readExactly(int fd, std::size_t size) {
    std::string bytes;
    while (bytes.size() < size) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(kGuard / 1ms)) != 1) {
            ADD_FAILURE() << "no output";
            return bytes;
        }
        char chunk[65536];
        // Asks for no more than is still missing. Bytes beyond that would belong to the next frame
        // and be lost with this buffer.
        const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, size - bytes.size()));
        if (n <= 0) {
            ADD_FAILURE() << "output ended";
            return bytes;
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

const std::vector<std::string> kArguments{"/opt/Orvell/OrvellBrowser",
                                          std::string(ChromeNativeHost::allowedOrigin)};

class NativeHostTest : public ::testing::Test {
protected:
    // The core gets bare descriptors that the fixture's pipes still own, so the pipes must outlive
    // it. The arguments are copied into the thread because the parameter is gone once this method
    // returns.
    void start(std::vector<std::string> arguments = kArguments) {
        ChromeNativeHostCore::Options options;
        options.input = input.fds[0];
        options.output = output.fds[1];
        options.error = error.fds[1];
        options.transport = transport;
        options.sleep = [this](std::chrono::milliseconds delay) {
            std::lock_guard lock(mutex);
            sleeps.push_back(delay);
        };
        // Unlike a real exit this returns to its caller, so the host's thread carries on and can
        // still be joined.
        options.exit = [this](int status) {
            std::lock_guard lock(mutex);
            exitStatus = status;
            exited.notify_all();
        };
        core = std::make_unique<ChromeNativeHostCore>(std::move(options));
        runner = std::thread([this, arguments] { status = core->run(arguments); });
    }

    // The order matters: closing the input lets run() return, the join waits for that, and only
    // then may the core it runs on be destroyed. A test that has already closed or joined passes
    // through without harm.
    void TearDown() override {
        input.closeWrite();
        if (runner.joinable()) {
            runner.join();
        }
        core.reset();
    }

    // Writes the whole frame in one call, so it suits messages that fit in the pipe; a larger one
    // could block the test's thread until the host reads. A failed ASSERT leaves just this helper,
    // not the test.
    void send(std::string_view message) {
        const std::string framed = ChromeNativeHost::frame(message);
        ASSERT_EQ(::write(input.fds[1], framed.data(), framed.size()),
                  static_cast<ssize_t>(framed.size()));
    }

    // The next frame's message.
    std::string nextMessage() {
        const std::string header = readExactly(output.fds[0], 4);
        if (header.size() < 4) {
            return {};
        }
        // The length is little-endian, so the loop starts at the last byte. For 2C 01 00 00 it
        // goes 0, 0, 1, then 1 × 256 + 44 = 300. The cast stops bytes from 0x80 up being taken as
        // negative numbers.
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i) {
            length = length << 8 | static_cast<unsigned char>(header[i]);
        }
        return readExactly(output.fds[0], length);
    }

    // The filler that makes a command's encoded message exactly `size` bytes, given the size
    // with no filler (every filler byte is one encoded byte).
    static std::size_t maximumFill(std::size_t overhead, std::size_t size) {
        // The size must be at least the overhead, as the unsigned subtraction would wrap round to
        // a huge filler.
        return size - overhead;
    }

    static ExtensionCommand command(std::string id, std::size_t filler = 0) {
        return {std::move(id), "read_page", JSONObject{{"pad", std::string(filler, 'x')}}};
    }

    Pipe input, output, error;
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::unique_ptr<ChromeNativeHostCore> core;
    std::thread runner;
    std::optional<int> status;
    // Guards the recorded sleeps and the exit status. The result of run() is not covered by it and
    // may be read only after the thread is joined.
    std::mutex mutex;
    std::condition_variable exited;
    std::vector<std::chrono::milliseconds> sleeps;
    std::optional<int> exitStatus;
};

TEST(ChromeNativeHostTest, StartedByChromeWhenAnArgumentNamesAnExtension) {
    // The third case shows that the first argument, the program's own path, does not count. After
    // it the origin may stand at any position, and its scheme is compared with case.
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"/x/OrvellBrowser", "chrome-extension://abc/"}, true},
        {{"/x/OrvellBrowser", "--parent-window=0", "chrome-extension://abc/"}, true},
        {{"chrome-extension://abc/"}, false},
        {{"/x/OrvellBrowser"}, false},
        {{"/x/OrvellBrowser", "Chrome-Extension://abc/"}, false},
    };
    for (const auto& [arguments, launched] : cases) {
        EXPECT_EQ(ChromeNativeHost::isLaunchedByChrome(arguments), launched) << arguments.back();
    }
}

TEST(ChromeNativeHostTest, FramesAndReadsMessages) {
    // The literal is split because a hex escape takes in every hex digit that follows, and "abc"
    // are hex digits. The length 7, four header bytes and three of text, is given because the zero
    // bytes would otherwise end the string.
    EXPECT_EQ(ChromeNativeHost::frame("abc"), std::string("\x03\x00\x00\x00"
                                                          "abc",
                                                          7));
    struct Case {
        std::string bytes;
        std::optional<std::string> message;
    };
    // An empty message is a value of its own and differs from nullopt, which stands for a stream
    // that ended or a length that is refused.
    const Case cases[] = {
        {ChromeNativeHost::frame("{}"), "{}"},
        {ChromeNativeHost::frame(""), ""},
        {std::string("\x05\x00\x00\x00"
                     "ab",
                     6),
         std::nullopt},                                      // cut short
        {std::string("\x01\x00", 2), std::nullopt},          // header cut short
        {std::string("\x01\x00\x00\x04", 4), std::nullopt},  // 64 MiB + 1
        {std::string("\x00\x00\x00\x04", 4), std::nullopt},  // 64 MiB, then the end
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        Pipe pipe;
        // One byte per write: the reader puts the pieces together.
        std::thread writer([&] {
            for (char byte : c.bytes) {
                ASSERT_EQ(::write(pipe.fds[1], &byte, 1), 1);
            }
            // Without this the reader would wait for ever in the cases that are cut short.
            pipe.closeWrite();
        });
        EXPECT_EQ(ChromeNativeHost::readMessage(pipe.fds[0]), c.message);
        writer.join();
    }
}

TEST_F(NativeHostTest, OnlyTheOrvellExtensionIsServed) {
    const std::vector<std::string> refused[] = {
        {"/x/OrvellBrowser"},
        {"/x/OrvellBrowser", "chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/"},
        {"/x/OrvellBrowser", "chrome-extension://mbeajgkdpfnclohimbeajgkdpfncloha"},
        {"/x/OrvellBrowser", "CHROME-EXTENSION://mbeajgkdpfnclohimbeajgkdpfncloha/"},
    };
    for (const auto& arguments : refused) {
        // A refused host returns from run() at once, so it can run on the test's own thread,
        // without sleep or exit functions. One that went on to read would hang here, as the input
        // stays open and empty.
        ChromeNativeHostCore::Options options;
        options.input = input.fds[0];
        options.output = output.fds[1];
        options.error = error.fds[1];
        options.transport = transport;
        ChromeNativeHostCore host(std::move(options));
        EXPECT_EQ(host.run(arguments), 1);
        // The sentence is 50 bytes with its line break. Reading exactly that many leaves the pipe
        // empty for the next case.
        EXPECT_EQ(readExactly(error.fds[0], 50),
                  "Orvell Browser answers only the Orvell extension.\n");
    }
    EXPECT_EQ(transport->pollCount(), 0u);
}

TEST_F(NativeHostTest, HellosAreWelcomedAndSetTheVersionOfLaterPolls) {
    start();
    EXPECT_EQ(transport->waitForPoll(1).extensionVersion, std::nullopt);
    EXPECT_EQ(transport->waitForPoll(1).waitMilliseconds, 20'000);
    EXPECT_EQ(transport->waitForPoll(1).browser, BrowserKind::chrome);
    send("");  // ignored
    send("not json");
    send(R"({"version":"9"})");  // no type
    send(R"({"type":"hello","version":"2.0"})");
    EXPECT_EQ(nextMessage(), R"({"type":"welcome"})");
    // The welcome is read before the poll is answered, so the hello has been handled when poll 2
    // is built. Answered earlier, poll 2 might still go out without the version.
    transport->answer(BridgePollReply{});
    EXPECT_EQ(transport->waitForPoll(2).extensionVersion, "2.0");
    send(R"({"type":"hello"})");
    EXPECT_EQ(nextMessage(), R"({"type":"welcome"})");
    transport->answer(BridgePollReply{});
    EXPECT_EQ(transport->waitForPoll(3).extensionVersion, std::nullopt);
    // Poll 3 is still unanswered here, so this also checks that an open poll does not keep run()
    // from returning.
    input.closeWrite();
    runner.join();
    EXPECT_EQ(status, 0);
}

TEST_F(NativeHostTest, CommandsAreWrittenInOrderAndTooLargeOnesDropped) {
    start();
    // The encoded message's size without filler, to build commands of exact sizes.
    const std::size_t overhead =
        ConnectorPayload::encode(HostMessage{"command", command("A")}).size();
    // Both identifiers are one character long, like the "A" that was measured, so the overhead is
    // the same. The two sizes straddle the limit: 999,999 bytes are written and 1,000,000 are
    // dropped.
    const ExtensionCommand fits = command("B", maximumFill(overhead, 999'999));
    const ExtensionCommand tooLarge = command("C", maximumFill(overhead, 1'000'000));
    ASSERT_EQ(ConnectorPayload::encode(HostMessage{"command", tooLarge}).size(), 1'000'000u);

    transport->answer(BridgePollReply{{command("1"), tooLarge, command("2"), fits, command("3")}});
    for (const std::string id : {"1", "2", "B", "3"}) {
        const HostMessage message = decodeJson<HostMessage>(nextMessage());
        EXPECT_EQ(message.type, "command");
        ASSERT_TRUE(message.command);
        EXPECT_EQ(message.command->commandId, id);
    }
    transport->waitForPoll(2);
    transport->answer(BridgePollReply{});  // nothing to write; the next poll comes at once
    transport->waitForPoll(3);
    // A sleep would have come before the poll that follows it, so once poll 3 is there none can be
    // missing from the list.
    std::lock_guard lock(mutex);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(NativeHostTest, AnUnreachableBridgeIsPolledEveryTwoSeconds) {
    start();
    for (std::size_t n = 1; n <= 3; ++n) {
        transport->waitForPoll(n);
        transport->answer(std::nullopt);
    }
    // Poll 4 proves that the third sleep is over. It is left unanswered, so no fourth sleep can be
    // added while the list is compared.
    transport->waitForPoll(4);
    std::lock_guard lock(mutex);
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>(3, 2000ms)));
}

TEST_F(NativeHostTest, ResultsAreDeliveredUnchanged) {
    start();
    send(R"({"type":"result","result":{"commandId":"X","value":1}})");  // no "ok": ignored
    send(R"({"type":"result"})");
    send("{\"type\":\"result\",\"result\":{\"commandId\":\"\xff\",\"ok\":true}}");  // bad UTF-8
    send(
        R"({"type":"result","result":{"commandId":"A","ok":false,"error":{"code":"NOT_FOUND","message":"m"}}})");
    send(R"({"type":"other","result":{"commandId":"B","ok":true}})");
    send(R"({"type":"result","result":{"commandId":"C","ok":true,"value":{"a":[1,2]}}})");
    // Anything wrongly accepted among the ignored messages would take one of these two places and
    // fail the comparisons below, since "C" was sent last.
    const std::vector<ExtensionResult> delivered = transport->waitForDeliveries(2);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0],
              (ExtensionResult{"A", false, std::nullopt, ExtensionFailure{"NOT_FOUND", "m"}}));
    EXPECT_EQ(delivered[1].commandId, "C");
    EXPECT_EQ(writeJson(*delivered[1].value), R"({"a":[1,2]})");
}

TEST_F(NativeHostTest, ABrowserThatStopsReadingStopsThePollsButNotTheDeliveries) {
    start();
    // More than the pipe holds: the writer blocks.
    transport->answer(BridgePollReply{{command("1", 300'000), command("2", 300'000)}});
    send(R"({"type":"result","result":{"commandId":"R","ok":true}})");
    EXPECT_EQ(transport->waitForDeliveries(1).size(), 1u);
    EXPECT_EQ(transport->pollCount(), 1u);  // the poll thread waits for the writer

    // Reading both frames empties the pipe and frees the writer, which is what lets the second
    // poll go out.
    EXPECT_EQ(decodeJson<HostMessage>(nextMessage()).command->commandId, "1");
    EXPECT_EQ(decodeJson<HostMessage>(nextMessage()).command->commandId, "2");
    transport->waitForPoll(2);
}

TEST_F(NativeHostTest, AClosedOutputEndsTheHostWithStatusZero) {
    start();
    output.closeRead();
    send(R"({"type":"hello"})");
    // The input is still open, so the end cannot come from run() reaching the end of its input. It
    // is the failed write of the welcome that has to call the exit function.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(exited.wait_for(lock, kGuard, [&] { return exitStatus.has_value(); }));
    EXPECT_EQ(exitStatus, 0);
}

}  // namespace
}  // namespace orvell::browser
