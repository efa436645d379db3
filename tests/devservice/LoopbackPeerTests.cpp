/*
 * Looks up which user owns one end of a loopback TCP connection, and checks that a running service
 * gives another user no answer. The first test passes a fixed socket table to tcpSocketOwner. The
 * second forks a child that changes user before it connects to the fixture's port, and takes the
 * result from the child's exit status.
 */
#include "devservice/LoopbackPeer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/devservice/DevServiceFixture.hpp"

namespace orvell::testing {
namespace {

constexpr std::string_view kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:1F93 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "1 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:C350 0100007F:1F93 01 00000000:00000000 00:00000000 00000000  1001        0 "
    "2 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:1F93 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "3 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0200007F:C351 0100007F:1F93 01 00000000:00000000 00:00000000 00000000  bad        0 "
    "4 1 0000000000000000 20 4 30 10 -1\n";

TEST(LoopbackPeerTest, FindsTheOwnerOfTheOtherEnd) {
    const TcpEnd service{{127, 0, 0, 1}, 0x1F93};
    struct Case {
        const char* name;
        TcpEnd socketEnd;
        TcpEnd otherEnd;
        std::optional<uid_t> owner;
    };
    // The order of the ends picks the row: port C350 first finds uid 1001, port 1F93 first finds
    // uid 1000. Row 3 matches its addresses, but its uid "bad" must give no owner.
    const std::vector<Case> cases = {
        {"the client's socket", {{127, 0, 0, 1}, 0xC350}, service, 1001},
        {"the service's own end", service, {{127, 0, 0, 1}, 0xC350}, 1000},
        {"no such connection", {{127, 0, 0, 1}, 0xC352}, service, std::nullopt},
        {"another loopback address", {{127, 0, 0, 2}, 0xC350}, service, std::nullopt},
        {"an owner that does not read", {{127, 0, 0, 2}, 0xC351}, service, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tcpSocketOwner(kTable, c.socketEnd, c.otherEnd), c.owner);
    }
    EXPECT_EQ(tcpSocketOwner("", service, service), std::nullopt);
}

using DevServiceOtherUserTest = DevServiceTest;

// The answer's first bytes, read by a child running as another user; "" when the service closed
// the connection without a word.
TEST_F(DevServiceOtherUserTest, AnotherUserOfTheComputerIsNotServed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to become another user";
    }
    const std::string request =
        "GET /sign-in HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    const auto askAs = [&](uid_t uid) -> int {
        const pid_t child = ::fork();
        if (child == 0) {
            // The group changes first: once setuid has given up root, setgid would be refused.
            if (uid != 0 && (::setgid(65534) != 0 || ::setuid(uid) != 0)) {
                ::_exit(3);
            }
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::write(fd, request.data(), request.size()) < 0) {
                ::_exit(4);
            }
            char answer[16] = {};
            // Blocks until bytes or the close arrive; end of stream (0) and a read error (-1) both
            // end in exit code 1.
            const ssize_t n = ::read(fd, answer, sizeof answer);
            ::_exit(n > 0 ? 0 : 1);  // 0: answered, 1: closed without an answer
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child ended by a signal gives -1, which matches neither expectation below.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(askAs(65534), 1);
    // The same request answered for root shows that the refusal above depends on the user.
    EXPECT_EQ(askAs(0), 0);
}

}  // namespace
}  // namespace orvell::testing
