/*
 * Checks how a peer process is accepted or refused by its user id and by the program file it runs.
 * The first test hands made-up users and paths to `allows`, so no second process is needed; the
 * next takes the credentials of a real socket peer through `verify`. The third follows a process
 * handle past the end of a forked child, and the last puts this test program before the standard
 * verifier. Throughout, an identifier becomes a requirement, and a verifier's table turns that
 * identifier into a file name inside one program folder.
 */
#include "platform/ipc/PeerVerifier.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

TEST(PeerVerifierTest, DecidesOnUserAndTheProgramFileItself) {
    const uid_t me = 501;
    testing::TemporaryFolder temp;
    const auto bin = temp / "bin";
    std::filesystem::create_directories(bin / "x");
    std::filesystem::create_directories(temp / "elsewhere");
    // Each file holds its own path as text, so files that share a name still differ in content.
    // They get no execute permission, so the accepted cases also show that `allows` doesn't ask
    // for it.
    for (const auto& file : {bin / "OrvellMac", bin / "OrvellBrowser", bin / "OrvellMacX",
                             bin / "x" / "OrvellMac", temp / "OrvellMac"}) {
        std::ofstream(file) << file.string();
    }
    // The copy has the same bytes but is a separate file, while the symbolic link leads to the
    // original and the hard link is the original under a second name. The cases below refuse the
    // copy and accept both links: what counts is which file it is, not its content or path.
    std::filesystem::copy_file(bin / "OrvellMac", temp / "elsewhere" / "OrvellMac");
    std::filesystem::create_symlink(bin / "OrvellMac", temp / "elsewhere" / "link");
    std::filesystem::create_hard_link(bin / "OrvellMac", temp / "elsewhere" / "hard");

    // The last entry points out of `bin` to temp/OrvellMac, which exists, so its refusal can't be
    // put down to a missing file.
    ProgramPeerVerifier verifier({{"com.quillon.Orvell.Mac", "OrvellMac"},
                                  {"com.quillon.Orvell.Mac.Browser", "OrvellBrowser"},
                                  {"odd.entry", "../OrvellMac"}},
                                 bin, me);
    const PeerRequirement app = CodeSigningRequirement::peerRequirement("com.quillon.Orvell.Mac");
    // The second identifier has no entry in the verifier's table; the requirement must still pass
    // for the first one.
    const PeerRequirement bridge = CodeSigningRequirement::peerRequirementAnyOf(
        {"com.quillon.Orvell.Mac.Browser", "com.quillon.Orvell.Mac.SafariExtension"});
    // Differs from the accepted requirement in the team alone, so a refusal can have no other
    // cause.
    PeerRequirement foreignTeam = app;
    foreignTeam.teamIdentifier = "ZZZZZZZZZZ";
    const PeerRequirement odd = CodeSigningRequirement::peerRequirement("odd.entry");

    struct Case {
        const char* name;
        uid_t user;
        std::filesystem::path executable;
        // Held by reference, so the requirements above must outlive the table.
        const PeerRequirement& requirement;
        bool allowed;
    };
    const std::vector<Case> cases{
        {"the application", me, bin / "OrvellMac", app, true},
        {"the application through a link", me, temp / "elsewhere" / "link", app, true},
        {"the same file under another name", me, temp / "elsewhere" / "hard", app, true},
        {"another user", 0, bin / "OrvellMac", app, false},
        {"another program of ours", me, bin / "OrvellBrowser", app, false},
        {"a copy elsewhere", me, temp / "elsewhere" / "OrvellMac", app, false},
        {"a sub-folder", me, bin / "x" / "OrvellMac", app, false},
        {"a replaced program", me, bin.string() + "/OrvellMac (deleted)", app, false},
        {"a longer name", me, bin / "OrvellMacX", app, false},
        {"one of a list", me, bin / "OrvellBrowser", bridge, true},
        {"a listed identifier without a program", me, bin / "OrvellSafariExtension", bridge, false},
        {"another team", me, bin / "OrvellMac", foreignTeam, false},
        {"a program outside the folder by its table entry", me, temp / "OrvellMac", odd, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verifier.allows(c.user, c.executable, c.requirement), c.allowed) << c.name;
    }
    // Without a program folder nobody passes.
    ProgramPeerVerifier lost({{"com.quillon.Orvell.Mac", "OrvellMac"}}, "", me);
    // User, file and requirement are the ones accepted in the first case; the empty folder is the
    // one thing that decides here.
    EXPECT_FALSE(lost.allows(me, bin / "OrvellMac", app));
}

TEST(PeerVerifierTest, ReadsTheCredentialsAndExecutableOfARealPeer) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    // This process made both ends, so the peer it finds is itself. The credentials are taken
    // before the ends are closed.
    const std::optional<PeerCredentials> peer = socketPeerCredentials(ends[0]);
    ::close(ends[0]);
    ::close(ends[1]);
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::geteuid());
    EXPECT_EQ(currentProgramFolder(), testing::programFolder());

    const PeerRequirement host = CodeSigningRequirement::peerRequirement("test.host");
    // The table names the test binary, so this passes only while the binary is called
    // platform_tests.
    ProgramPeerVerifier verifier({{"test.host", "platform_tests"}}, currentProgramFolder(),
                                 ::geteuid());
    EXPECT_TRUE(verifier.verify(*peer, host));
    // Same process and same program, but the verifier expects a user id one higher.
    ProgramPeerVerifier otherUser({{"test.host", "platform_tests"}}, currentProgramFolder(),
                                  ::geteuid() + 1);
    EXPECT_FALSE(otherUser.verify(*peer, host));
    // A process that is gone has no executable to check.
    EXPECT_FALSE(verifier.verify(PeerCredentials{0x3fffffff, ::geteuid(), ::getegid()}, host));
    EXPECT_EQ(socketPeerCredentials(-1), std::nullopt);
}

TEST(PeerVerifierTest, APeerProcessNamesOneProcessUntilItEnds) {
    std::optional<PeerProcess> self = PeerProcess::open(::getpid());
    ASSERT_TRUE(self.has_value());
    EXPECT_GT(self->startTime(), 0u);
    EXPECT_EQ(self->executable(), FileIdentity::of("/proc/self/exe"));
    EXPECT_TRUE(self->sharesOurNamespaces());
    EXPECT_FALSE(self->executableIsDeleted());

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child blocks in `read` until the parent closes the write end, which keeps it alive while
    // it is examined. It closes its own copy of that end first, or the pipe would never report its
    // end and `waitpid` below would hang.
    if (child == 0) {
        ::close(ready[1]);
        char byte;
        (void)!::read(ready[0], &byte, 1);
        ::_exit(0);
    }
    std::optional<PeerProcess> process = PeerProcess::open(child);
    ASSERT_TRUE(process.has_value());
    // A fork without an exec goes on running the same program file.
    EXPECT_EQ(process->executable(), self->executable());
    // Equal start times are allowed, since parent and child may start within one step of the
    // clock.
    EXPECT_GE(process->startTime(), self->startTime());
    ::close(ready[1]);
    ::close(ready[0]);
    int status = 0;
    // Reaping the child frees its pid, while `process`, opened before, still stands for the ended
    // child and must not answer for a successor.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Gone, even if its pid were handed to another process by now.
    EXPECT_EQ(process->executable(), std::nullopt);
    EXPECT_FALSE(process->sharesOurNamespaces());
    EXPECT_EQ(PeerProcess::open(0), std::nullopt);
}

TEST(PeerVerifierTest, TheStandardVerifierKnowsEveryProgramOfOurs) {
    // This test program is none of them, so the standard verifier refuses it whatever it claims.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    // The peer is this test program under its real user id, so the refusals below come from the
    // program and not from faulty credentials.
    const PeerCredentials self = *socketPeerCredentials(ends[0]);
    ::close(ends[0]);
    ::close(ends[1]);
    for (std::string_view identifier :
         {OrvellIdentity::appBundleIdentifier, OrvellIdentity::browserBundleIdentifier,
          OrvellIdentity::safariExtensionBundleIdentifier}) {
        EXPECT_FALSE(PeerVerifier::standard()->verify(
            self, CodeSigningRequirement::peerRequirement(identifier)));
    }
}

}  // namespace
}  // namespace orvell
