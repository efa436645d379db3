/*
 * Checks how a connector's helper is registered, restarted and unregistered as a login item,
 * against a fake that records each call and plays back prepared statuses and errors. Registration
 * reads the current status first, asks the login items only when that could help, and answers with
 * a status for the person to see. Restart is a coroutine, so a small runner carries it to its end
 * on a loop of its own. With the no-helpers option the status is still read, but registering and
 * restarting make no calls.
 */
#include "app/model/HelperRegistration.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/ManualLoop.hpp"
#include "tests/support/FakeLoginItems.hpp"

namespace orvell::app {
namespace {

using testing::FakeLoginItems;

const ConnectorDescriptor& messages = ConnectorDescriptor::messages();

TEST(HelperRegistrationTest, RegisterAnswersTheStatusAndRegistersOnlyWhenItShould) {
    // A number outside the named statuses, as a newer system might answer. It has to come out as
    // notFound and not break the mapping.
    const LoginItemStatus unknown = static_cast<LoginItemStatus>(7);
    struct Case {
        const char* name;
        bool noHelpers;
        LoginItemStatus before;
        // What the fake reports once register has been called; it matters only in rows that
        // register.
        LoginItemStatus afterRegister;
        std::optional<std::string> refusal;
        HelperStatus expected;
        bool registers;
    };
    // Enabled and waiting for approval are left alone, while not registered, not found and unknown
    // lead to an attempt. In the enabled row the status after registering would be notFound, so a
    // needless call would show in the answer as well as in the call list. In the refused row the
    // status afterwards is enabled, yet the error must win.
    const std::vector<Case> cases = {
        {"--no-helpers, not registered", true, LoginItemStatus::notRegistered,
         LoginItemStatus::enabled, std::nullopt, HelperStatus::notRegistered(), false},
        {"--no-helpers, enabled", true, LoginItemStatus::enabled, LoginItemStatus::enabled,
         std::nullopt, HelperStatus::enabled(), false},
        {"--no-helpers, unknown value", true, unknown, LoginItemStatus::enabled, std::nullopt,
         HelperStatus::notFound(), false},
        {"enabled", false, LoginItemStatus::enabled, LoginItemStatus::notFound, std::nullopt,
         HelperStatus::enabled(), false},
        {"waiting for approval", false, LoginItemStatus::requiresApproval, LoginItemStatus::enabled,
         std::nullopt, HelperStatus::requiresApproval(), false},
        {"not registered", false, LoginItemStatus::notRegistered, LoginItemStatus::enabled,
         std::nullopt, HelperStatus::enabled(), true},
        {"not registered, then asks the person", false, LoginItemStatus::notRegistered,
         LoginItemStatus::requiresApproval, std::nullopt, HelperStatus::requiresApproval(), true},
        {"refused", false, LoginItemStatus::notRegistered, LoginItemStatus::enabled,
         "Operation not permitted.", HelperStatus::failed("Operation not permitted."), true},
        {"not found is tried again", false, LoginItemStatus::notFound, LoginItemStatus::notFound,
         std::nullopt, HelperStatus::notFound(), true},
        {"unknown value", false, unknown, unknown, std::nullopt, HelperStatus::notFound(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLoginItems items;
        // The fake keeps statuses by plist name, the same name that appears in the recorded calls.
        items.statuses[messages.launchAgentPlistName] = c.before;
        items.statusAfterRegister = c.afterRegister;
        items.registerError = c.refusal;
        const HelperRegistration registration(messages, items, c.noHelpers);

        EXPECT_EQ(registration.registerHelper(), c.expected);
        const std::vector<std::string> expectedCalls =
            c.registers ? std::vector<std::string>{"register " + messages.launchAgentPlistName}
                        : std::vector<std::string>{};
        // Comparing the whole list also catches a second registration or an unexpected call of
        // another kind.
        EXPECT_EQ(items.calls, expectedCalls);
    }
}

TEST(HelperRegistrationTest, StatusTextsAndEquality) {
    EXPECT_EQ(HelperStatus::failed("Disk full.").text(), "Couldn't start: Disk full.");
    EXPECT_EQ(HelperStatus::enabled().text(), "On");
    EXPECT_EQ(HelperStatus::requiresApproval().text(),
              "Waiting for you to allow it in Login Items");
    EXPECT_EQ(HelperStatus::notRegistered().text(), "Not set up yet");
    EXPECT_EQ(HelperStatus::notFound().text(), "Missing from the app (reinstall Orvell)");

    EXPECT_EQ(HelperStatus::enabled(), HelperStatus::enabled());
    EXPECT_EQ(HelperStatus::failed("a"), HelperStatus::failed("a"));
    EXPECT_NE(HelperStatus::failed("a"), HelperStatus::failed("b"));
    // Equality looks at the kind as well as the message, so a failure never equals another status,
    // and two failures are equal only with the same message.
    EXPECT_NE(HelperStatus::failed(""), HelperStatus::notFound());
    EXPECT_NE(HelperStatus::enabled(), HelperStatus::requiresApproval());
}

// Runs `task` to its end on a fresh loop; the error it ends with, if any.
std::optional<std::string> runToEnd(Task<void> task) {
    ManualLoop loop;
    std::optional<std::string> failure;
    // Needed because a task that hangs leaves failure empty just like one that succeeds.
    bool finished = false;
    // The lambda captures nothing and takes everything as parameters. Its closure is a temporary
    // that is gone after this statement, while parameters live in the coroutine's frame; the two
    // references point at locals that outlast the loop run below.
    spawn(loop,
          [](Task<void> inner, std::optional<std::string>& failure, bool& finished) -> Task<void> {
              try {
                  co_await std::move(inner);
              } catch (const LoginItemError& error) {
                  // Only LoginItemError is turned into a result. Another exception type is not
                  // handled here and finished would stay false.
                  failure = error.what();
              }
              finished = true;
          }(std::move(task), failure, finished));
    loop.runUntilIdle();
    EXPECT_TRUE(finished);
    return failure;
}

TEST(HelperRegistrationTest, RestartAndUnregisterGoToTheLoginItemsUnlessNoHelpers) {
    const std::string name = messages.launchAgentPlistName;
    {
        FakeLoginItems items;
        const HelperRegistration registration(messages, items, true);
        EXPECT_EQ(runToEnd(registration.restart()), std::nullopt);
        // The task still runs to its end, so a caller can await restart without asking about the
        // option first.
        EXPECT_TRUE(items.calls.empty());
    }
    {
        FakeLoginItems items;
        items.statuses[name] = LoginItemStatus::enabled;
        const HelperRegistration registration(messages, items, false);
        EXPECT_EQ(runToEnd(registration.restart()), std::nullopt);
        registration.unregister();
        // One exact list for both calls: restart must not be made up of an unregister and a
        // register.
        EXPECT_EQ(items.calls, (std::vector<std::string>{"restart " + name, "unregister " + name}));
        // Read anew after the call, so it reflects the change and not the enabled status set at
        // the start.
        EXPECT_EQ(registration.status(), HelperStatus::notRegistered());
    }
    {
        FakeLoginItems items;
        items.restartError = "OrvellMessages couldn't be started: Permission denied.";
        const HelperRegistration registration(messages, items, false);
        // The text of the error reaches the awaiting caller unchanged.
        EXPECT_EQ(runToEnd(registration.restart()), items.restartError);
    }
}

TEST(HelperRegistrationTest, HelperURLIsTheAgentProgramInTheProgramFolder) {
    FakeLoginItems items;
    const std::vector<std::pair<ConnectorDescriptor, std::string>> expected = {
        {ConnectorDescriptor::messages(), "OrvellMessages"},
        {ConnectorDescriptor::reminders(), "OrvellReminders"},
        {ConnectorDescriptor::notes(), "OrvellNotes"},
        {ConnectorDescriptor::photos(), "OrvellPhotos"},
        {ConnectorDescriptor::files(), "OrvellFiles"},
        {ConnectorDescriptor::browser(), "OrvellBrowser"},
    };
    for (const auto& [descriptor, program] : expected) {
        const HelperRegistration registration(descriptor, items, false);
        EXPECT_EQ(registration.helperURL("/opt/orvell/bin"),
                  std::filesystem::path("/opt/orvell/bin") / program);
        // Without an argument the folder depends on where the program runs, so only the file name
        // and the path being absolute can be checked.
        EXPECT_EQ(registration.helperURL().filename(), program);
        EXPECT_TRUE(registration.helperURL().is_absolute());
    }
}

TEST(HelperRegistrationTest, NoHelpersOptionIsOneWholeArgument) {
    using Args = std::vector<std::string>;
    EXPECT_TRUE(HelperRegistration::noHelpersOption(Args{"OrvellMac", "--no-helpers"}));
    EXPECT_TRUE(HelperRegistration::noHelpersOption(Args{"OrvellMac", "--local", "--no-helpers"}));
    EXPECT_FALSE(HelperRegistration::noHelpersOption(Args{"OrvellMac"}));
    // The argument has to match as a whole; a prefix match would wrongly accept this form with a
    // value.
    EXPECT_FALSE(HelperRegistration::noHelpersOption(Args{"OrvellMac", "--no-helpers=1"}));
    EXPECT_FALSE(HelperRegistration::processHasNoHelpersOption());
}

}  // namespace
}  // namespace orvell::app
