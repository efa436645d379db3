#include "platform/logging/SyslogGate.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

using namespace std::chrono_literals;

// A datagram socket bound at `path`, as a system log daemon listens.
class LogListener {
public:
    explicit LogListener(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~LogListener() { ::close(fd_); }
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

TEST(SyslogGateTest, WithoutALogSocketDropsLinesAndLooksAgainOnlyAfterTheInterval) {
    testing::TemporaryFolder folder;
    const std::string path = (folder / "log").string();
    SyslogGate gate(path, 30s);
    const auto start = SyslogGate::Clock::time_point{} + 1h;

    EXPECT_FALSE(gate.allows(start));
    // The socket appears: lines within the interval are still dropped without a look.
    LogListener listener(path);
    ASSERT_TRUE(listener.bound());
    EXPECT_FALSE(gate.allows(start + 1s));
    EXPECT_FALSE(gate.allows(start + 29s));
    // The next look finds it, and from then on every line goes through.
    EXPECT_TRUE(gate.allows(start + 30s));
    EXPECT_TRUE(gate.allows(start + 31s));
}

TEST(SyslogGateTest, AFileThatNoOneListensOnIsNotALogSocket) {
    testing::TemporaryFolder folder;
    const std::string path = (folder / "log").string();
    {
        LogListener gone(path);  // leaves its socket file behind
        ASSERT_TRUE(gone.bound());
    }
    SyslogGate gate(path, 30s);
    EXPECT_FALSE(gate.allows(SyslogGate::Clock::time_point{} + 1h));
}

TEST(SyslogGateTest, AListeningSocketLetsLinesThrough) {
    testing::TemporaryFolder folder;
    const std::string path = (folder / "log").string();
    LogListener listener(path);
    ASSERT_TRUE(listener.bound());
    SyslogGate gate(path, 30s);
    EXPECT_TRUE(gate.allows(SyslogGate::Clock::time_point{} + 1h));
}

}  // namespace
}  // namespace orvell
