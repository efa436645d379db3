#include "platform/ipc/PeerVerifier.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "tests/support/ChildProcess.hpp"

namespace orvell {
namespace {

TEST(PeerVerifierTest, DecidesOnUserProgramAndFolder) {
    const uid_t me = 501;
    ProgramPeerVerifier verifier({{"com.quillon.Orvell.Mac", "OrvellMac"},
                                  {"com.quillon.Orvell.Mac.Browser", "OrvellBrowser"},
                                  {"odd.entry", "../OrvellMac"}},
                                 "/opt/orvell/bin", me);
    const PeerRequirement app = CodeSigningRequirement::peerRequirement("com.quillon.Orvell.Mac");
    const PeerRequirement bridge = CodeSigningRequirement::peerRequirementAnyOf(
        {"com.quillon.Orvell.Mac.Browser", "com.quillon.Orvell.Mac.SafariExtension"});
    PeerRequirement foreignTeam = app;
    foreignTeam.teamIdentifier = "ZZZZZZZZZZ";
    const PeerRequirement odd = CodeSigningRequirement::peerRequirement("odd.entry");

    struct Case {
        const char* name;
        uid_t user;
        const char* executable;
        const PeerRequirement& requirement;
        bool allowed;
    };
    const std::vector<Case> cases{
        {"the application", me, "/opt/orvell/bin/OrvellMac", app, true},
        {"another user", 0, "/opt/orvell/bin/OrvellMac", app, false},
        {"another program of ours", me, "/opt/orvell/bin/OrvellBrowser", app, false},
        {"a copy elsewhere", me, "/tmp/OrvellMac", app, false},
        {"a sub-folder", me, "/opt/orvell/bin/x/OrvellMac", app, false},
        {"a replaced program", me, "/opt/orvell/bin/OrvellMac (deleted)", app, false},
        {"a longer name", me, "/opt/orvell/bin/OrvellMacX", app, false},
        {"one of a list", me, "/opt/orvell/bin/OrvellBrowser", bridge, true},
        {"a listed identifier without a program", me, "/opt/orvell/bin/OrvellSafariExtension",
         bridge, false},
        {"another team", me, "/opt/orvell/bin/OrvellMac", foreignTeam, false},
        {"a program outside the folder by its table entry", me, "/opt/orvell/OrvellMac", odd,
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verifier.allows(c.user, c.executable, c.requirement), c.allowed) << c.name;
    }
    // Without a program folder nobody passes.
    ProgramPeerVerifier lost({{"com.quillon.Orvell.Mac", "OrvellMac"}}, "", me);
    EXPECT_FALSE(lost.allows(me, "OrvellMac", app));
}

TEST(PeerVerifierTest, ReadsTheCredentialsAndExecutableOfARealPeer) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    const std::optional<PeerCredentials> peer = socketPeerCredentials(ends[0]);
    ::close(ends[0]);
    ::close(ends[1]);
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::geteuid());
    EXPECT_EQ(currentProgramFolder(), testing::programFolder());

    const PeerRequirement host = CodeSigningRequirement::peerRequirement("test.host");
    ProgramPeerVerifier verifier({{"test.host", "platform_tests"}}, currentProgramFolder(),
                                 ::geteuid());
    EXPECT_TRUE(verifier.verify(*peer, host));
    ProgramPeerVerifier otherUser({{"test.host", "platform_tests"}}, currentProgramFolder(),
                                  ::geteuid() + 1);
    EXPECT_FALSE(otherUser.verify(*peer, host));
    // A process that is gone has no executable to check.
    EXPECT_FALSE(verifier.verify(PeerCredentials{0x3fffffff, ::geteuid(), ::getegid()}, host));
    EXPECT_EQ(socketPeerCredentials(-1), std::nullopt);
}

TEST(PeerVerifierTest, TheStandardVerifierKnowsEveryProgramOfOurs) {
    // This test program is none of them, so the standard verifier refuses it whatever it claims.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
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
