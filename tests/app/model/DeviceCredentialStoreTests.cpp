/*
 * Exercises the store for device credentials and the installation identifier on real files, with a
 * temporary folder for each fixture. Credentials go through a store object into a keychain file,
 * keyed by the server's base URL, and some tests go to that keychain directly to plant, find or
 * remove an item behind the store's back. Reading is lenient and gives nothing for an item it
 * can't use, while a failed save throws and leaves the old item in place. The identifier is
 * separate: it is generated once and then read back from the defaults file.
 */
#include "app/model/DeviceCredentialStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "platform/files/KeychainStore.hpp"
#include "platform/files/UserDefaults.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::app {
namespace {

ServerConfiguration serverAt(std::string baseURL) {
    ServerConfiguration server;
    server.baseURL = std::move(baseURL);
    return server;
}

const DeviceCredentials kFirst{"dev-1", "token-1", "ann@example.com"};
const DeviceCredentials kSecond{"dev-2", "token-2", "bob@example.com"};

// Both stores share one keychain, so nothing but the base URL keeps their items apart. The order
// of the members matters, as each is built from the ones above it.
struct StoreFixture {
    testing::TemporaryFolder folder;
    KeychainStore keychain{folder / "keychain" / "keychain.json"};
    DeviceCredentialStore production{serverAt("https://orvell.test"), keychain};
    DeviceCredentialStore local{serverAt("http://127.0.0.1:8795"), keychain};
};

TEST(DeviceCredentialStoreTests, KeepsOneItemPerBaseURL) {
    StoreFixture f;
    EXPECT_EQ(f.production.load(), std::nullopt);
    f.production.save(kFirst);
    EXPECT_EQ(f.local.load(), std::nullopt);
    f.local.save(kSecond);
    EXPECT_EQ(f.production.load(), kFirst);
    EXPECT_EQ(f.local.load(), kSecond);

    // Saving over an existing item has to replace it; the single removal further down would
    // otherwise leave a second one behind.
    f.production.save(kSecond);
    EXPECT_EQ(f.production.load(), kSecond);
    const KeychainLookup item =
        f.keychain.find(DeviceCredentialStore::kService, "https://orvell.test");
    EXPECT_EQ(item.status, KeychainStatus::success);
    // Exactly one item under that account: removing it once leaves none.
    EXPECT_EQ(f.keychain.remove(DeviceCredentialStore::kService, "https://orvell.test"),
              KeychainStatus::success);
    EXPECT_EQ(f.production.load(), std::nullopt);
    EXPECT_EQ(f.local.load(), kSecond);

    f.local.remove();
    f.local.remove();  // a missing item is fine
    EXPECT_EQ(f.local.load(), std::nullopt);

    struct stat info {};
    ASSERT_EQ(::stat(f.keychain.file().c_str(), &info), 0);
    // The mask drops the file type and keeps the permission and special bits, so 0600 means the
    // owner alone can read and write.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// The items are planted through the keychain because save wouldn't write such data: text that
// isn't JSON, a missing accountLabel, a number where a string belongs, and bytes that aren't
// UTF-8.
TEST(DeviceCredentialStoreTests, ItemsThatDoNotReadLoadAsNone) {
    for (const std::string& data :
         {std::string("not json"), std::string(R"({"deviceId":"d","deviceToken":"t"})"),
          std::string(R"({"deviceId":"d","deviceToken":"t","accountLabel":5})"),
          std::string("\xff\xfe")}) {
        // A new keychain for each item, so that add doesn't meet the one before it.
        StoreFixture f;
        ASSERT_EQ(f.keychain.add({.service = std::string(DeviceCredentialStore::kService),
                                  .account = "https://orvell.test",
                                  .label = "",
                                  .accessibility = "",
                                  .data = toBytes(data)}),
                  KeychainStatus::success);
        EXPECT_EQ(f.production.load(), std::nullopt) << data;
    }
    // An unknown key is no reason to reject an item: extra is ignored and the three known fields
    // load.
    StoreFixture f;
    ASSERT_EQ(f.keychain.add({.service = std::string(DeviceCredentialStore::kService),
                              .account = "https://orvell.test",
                              .label = "",
                              .accessibility = "",
                              .data = toBytes(R"({"deviceId":"d","deviceToken":"t",)"
                                              R"("accountLabel":"l","extra":1})")}),
              KeychainStatus::success);
    EXPECT_EQ(f.production.load(), (DeviceCredentials{"d", "t", "l"}));
}

TEST(DeviceCredentialStoreTests, ARefusedSaveKeepsTheStoredCredentials) {
    StoreFixture f;
    f.production.save(kFirst);
    // A folder where the lock file belongs makes every change fail, whoever runs the test.
    std::filesystem::path lock = f.keychain.file();
    // Appends to the name itself, giving keychain.json.lock beside the keychain; the slash
    // operator would have made a path below it.
    lock += ".lock";
    // The first save may have left a lock file here, and a directory can't be created over a file.
    // Removing a path that doesn't exist is no error.
    std::filesystem::remove(lock);
    std::filesystem::create_directory(lock);

    try {
        f.production.save(kSecond);
        FAIL() << "the save should fail";
    } catch (const DeviceCredentialStoreError& error) {
        EXPECT_EQ(error.status(), static_cast<std::int32_t>(KeychainStatus::writeFailed));
        EXPECT_STREQ(error.what(), "The Keychain refused: The keychain file couldn't be written.");
    }
    EXPECT_EQ(f.production.load(), kFirst);

    // A status without a text of its own is shown by its number.
    EXPECT_STREQ(DeviceCredentialStoreError(-25299).what(), "The Keychain refused: error -25299");
}

TEST(DeviceCredentialStoreTests, InstallationIdentifierIsMadeOnceAndKeptAsStored) {
    testing::TemporaryFolder folder;
    UserDefaults defaults(folder / "defaults.json");
    const std::string first = installationIdentifier(defaults);
    // 32 hex digits and 4 hyphens, in groups of 8, 4, 4, 4 and 12, which puts the hyphens at 8,
    // 13, 18 and 23.
    EXPECT_EQ(first.size(), 36u);
    for (std::size_t i = 0; i < first.size(); ++i) {
        const char c = first[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(c, '-');
        } else {
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << first;
        }
    }
    EXPECT_EQ(installationIdentifier(defaults), first);
    // A second object on the same file can only know the identifier if it was written to disk.
    UserDefaults reread(folder / "defaults.json");
    EXPECT_EQ(installationIdentifier(reread), first);

    // The form of a stored string isn't checked: NOT-A-UUID comes back unchanged and is not
    // replaced by a new identifier.
    for (const std::string& stored : {std::string(""), std::string("NOT-A-UUID")}) {
        defaults.set(std::string(kInstallationIdKey), JSONValue(stored));
        EXPECT_EQ(installationIdentifier(defaults), stored);
    }
}

}  // namespace
}  // namespace orvell::app
