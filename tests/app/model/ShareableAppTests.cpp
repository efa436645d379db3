/*
 * Checks the small value types that name a shareable app and an app window: their texts, their
 * equality and their use in hashed sets. An app is either an account capability or a connector on
 * the Mac, and both kinds have a "files" member, so most checks guard against mixing the two up.
 * Window names must read back from exactly the text they are written as.
 */
#include "app/model/ShareableApp.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "app/model/AppWindow.hpp"

namespace orvell::app {
namespace {

TEST(ShareableAppTest, IdentityTexts) {
    using A = AccountCapability;
    using C = ConnectorID;
    // The prefix tells the kinds apart: files appears as "account-files" and as "mac-files".
    // Dropping it would give two apps one identity.
    const std::pair<ShareableApp, const char*> cases[] = {
        {ShareableApp::account(A::email), "account-email"},
        {ShareableApp::account(A::calendar), "account-calendar"},
        {ShareableApp::account(A::files), "account-files"},
        {ShareableApp::mac(C::messages), "mac-messages"},
        {ShareableApp::mac(C::reminders), "mac-reminders"},
        {ShareableApp::mac(C::notes), "mac-notes"},
        {ShareableApp::mac(C::photos), "mac-photos"},
        {ShareableApp::mac(C::browser), "mac-browser"},
        {ShareableApp::mac(C::files), "mac-files"},
    };
    // Inserting each app into one set tests hash and equality together; an insert that reports
    // false means two apps count as the same.
    std::unordered_set<ShareableApp> distinct;
    for (const auto& [app, id] : cases) {
        EXPECT_EQ(app.id(), id);
        EXPECT_TRUE(distinct.insert(app).second) << id;
    }
    // Equal values are one element of a set.
    EXPECT_FALSE(distinct.insert(ShareableApp::mac(C::files)).second);
}

TEST(ShareableAppTest, TheTwoFilesAreDifferent) {
    const ShareableApp account = ShareableApp::account(AccountCapability::files);
    const ShareableApp mac = ShareableApp::mac(ConnectorID::files);
    EXPECT_NE(account, mac);
    EXPECT_NE(account.id(), mac.id());
    EXPECT_EQ(account.ifAccount(), AccountCapability::files);
    EXPECT_EQ(account.ifMac(), std::nullopt);
    EXPECT_EQ(mac.ifMac(), ConnectorID::files);
    EXPECT_EQ(mac.ifAccount(), std::nullopt);
    // Equal values must have equal hashes, or an unordered set could keep the same app twice.
    EXPECT_EQ(std::hash<ShareableApp>()(mac),
              std::hash<ShareableApp>()(ShareableApp::mac(ConnectorID::files)));
}

TEST(AppWindowTest, RawValuesReadBackExactly) {
    EXPECT_EQ(rawValue(AppWindow::main), "main");
    EXPECT_EQ(rawValue(AppWindow::diagnostics), "diagnostics");
    // Reading neither trims nor ignores case, so "main " and "Main" name no window.
    const std::pair<const char*, std::optional<AppWindow>> cases[] = {
        {"main", AppWindow::main},  {"diagnostics", AppWindow::diagnostics},
        {"Main", std::nullopt},     {"main ", std::nullopt},
        {"settings", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, window] : cases) {
        EXPECT_EQ(fromRawValue<AppWindow>(text), window) << text;
    }
    const std::unordered_set<AppWindow> open{AppWindow::main, AppWindow::diagnostics,
                                             AppWindow::main};
    EXPECT_EQ(open.size(), 2u);
}

}  // namespace
}  // namespace orvell::app
