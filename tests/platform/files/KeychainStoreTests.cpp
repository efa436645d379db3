/*
 * Tests a keychain kept in one JSON file, with items found by service and account. Several store
 * objects may work on the same file, so each call has to go by what the file holds at that time
 * and changes must not overwrite each other. Calls also check the folder and file they meet: modes
 * that are too open are narrowed, while links, FIFOs, another user's folder and contents that
 * can't be read are refused and left as they were.
 */
#include "platform/files/KeychainStore.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files/AtomicFileWriter.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

using testing::finishesDespiteFifo;
using testing::permissionsOf;
using testing::readFile;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;

const char* const kService = "com.quillon.Orvell.Mac.device";

// Fixes the service, label and access class, so that the tests vary only the account and the data.
KeychainItem item(std::string account, std::string_view data) {
    return KeychainItem{kService, std::move(account), "Orvell device token", "afterFirstUnlock",
                        toBytes(data)};
}

TEST(KeychainStoreTest, ItemsAreKeptPerServiceAndAccount) {
    TemporaryFolder temp;
    KeychainStore store(temp / "Orvell Keychain" / "keychain.json");
    // Neither the folder nor the file exists yet. A missing store counts as an empty one, so the
    // answer is itemNotFound and not storeUnreadable.
    EXPECT_EQ(store.find(kService, "https://a.test/").status, KeychainStatus::itemNotFound);
    EXPECT_EQ(store.remove(kService, "https://a.test/"), KeychainStatus::itemNotFound);

    EXPECT_EQ(store.add(item("https://a.test/", "first")), KeychainStatus::success);
    // The length is given because the data begins with a NUL, at which a plain C string would end.
    // None of these three bytes can stand as it is in a JSON string, so the store has to encode
    // them and give them back exactly.
    EXPECT_EQ(store.add(item("http://127.0.0.1:8795", std::string("\0\xff\n", 3))),
              KeychainStatus::success);
    // The refused add must not change the item: the lookup below still finds "first", not "again".
    EXPECT_EQ(store.add(item("https://a.test/", "again")), KeychainStatus::duplicateItem);
    EXPECT_EQ(store.find("another service", "https://a.test/").status,
              KeychainStatus::itemNotFound);

    // A new object on the same path has only the file to go by, so what it finds was really saved.
    KeychainStore reopened(store.file());
    const KeychainLookup a = reopened.find(kService, "https://a.test/");
    EXPECT_EQ(a.status, KeychainStatus::success);
    EXPECT_EQ(a.data, toBytes("first"));
    EXPECT_EQ(reopened.find(kService, "http://127.0.0.1:8795").data,
              toBytes(std::string("\0\xff\n", 3)));

    // Replacing is delete then add; the other account stays untouched.
    EXPECT_EQ(reopened.remove(kService, "https://a.test/"), KeychainStatus::success);
    EXPECT_EQ(reopened.add(item("https://a.test/", "second")), KeychainStatus::success);
    // The change was made through the other object, so this one must not answer from an older copy
    // in memory.
    EXPECT_EQ(store.find(kService, "https://a.test/").data, toBytes("second"));
    EXPECT_EQ(store.find(kService, "http://127.0.0.1:8795").status, KeychainStatus::success);
}

TEST(KeychainStoreTest, TheFileIsPrivate) {
    TemporaryFolder temp;
    // Both data and the folder inside it are missing, so the store creates two levels, and each
    // must be closed to others.
    const auto file = temp / "data" / "Orvell Keychain" / "keychain.json";
    KeychainStore store(file);
    ASSERT_EQ(store.add(item("https://a.test/", "secret-token")), KeychainStatus::success);
    EXPECT_EQ(permissionsOf(file), 0600u);
    EXPECT_EQ(permissionsOf(file.parent_path()), 0700u);
    EXPECT_EQ(permissionsOf(temp / "data"), 0700u);
}

TEST(KeychainStoreTest, AnOpenFolderAndStoreFileAreNarrowedToTheOwnerOnly) {
    TemporaryFolder temp;
    const auto folder = temp / "Orvell Keychain";
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    KeychainStore store(folder / "keychain.json");
    // A lookup that finds nothing still has to narrow the folder; it must not wait for the first
    // write.
    EXPECT_EQ(store.find(kService, "https://a.test/").status, KeychainStatus::itemNotFound);
    EXPECT_EQ(permissionsOf(folder), 0700u) << "narrowed as soon as the store looks at it";

    // Opened up again, because the lookup has already narrowed it and the add needs a case of its
    // own.
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    EXPECT_EQ(store.add(item("https://a.test/", "secret")), KeychainStatus::success);
    EXPECT_EQ(permissionsOf(folder), 0700u);
    EXPECT_EQ(permissionsOf(store.file()), 0600u);

    // A store file left readable to others is narrowed too, by calls that don't rewrite it.
    const std::vector<std::pair<const char*, std::function<void()>>> looks{
        {"find", [&] { store.find(kService, "https://a.test/"); }},
        {"remove of a missing item", [&] { store.remove(kService, "https://b.test/"); }},
        {"add of a duplicate", [&] { store.add(item("https://a.test/", "again")); }},
    };
    for (const auto& [name, look] : looks) {
        SCOPED_TRACE(name);
        // Mode 0644, set anew in each round because the round before has narrowed the file to
        // 0600.
        std::filesystem::permissions(store.file(), std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_write |
                                                       std::filesystem::perms::group_read |
                                                       std::filesystem::perms::others_read);
        look();
        EXPECT_EQ(permissionsOf(store.file()), 0600u);
    }
    // None of the three calls changed the item; the duplicate add in particular did not put
    // "again" in its place.
    EXPECT_EQ(store.find(kService, "https://a.test/").data, toBytes("secret"));
}

// Nothing is read or created through a link planted in the store's place, a folder of another
// user is not used, and a FIFO in place of the store answers at once instead of hanging.
TEST(KeychainStoreTest, LinksStrangersFoldersAndFifosAreRefused) {
    TemporaryFolder temp;
    {
        SCOPED_TRACE("a link in place of the folder");
        std::filesystem::create_directory(temp / "elsewhere");
        // The link leads to an empty folder that would do as a store by itself, so the refusal can
        // only come from the link.
        std::filesystem::create_directory_symlink(temp / "elsewhere", temp / "Orvell Keychain");
        KeychainStore store(temp / "Orvell Keychain" / "keychain.json");
        EXPECT_EQ(store.add(item("a", "secret")), KeychainStatus::storeUnreadable);
        EXPECT_EQ(store.find(kService, "a").status, KeychainStatus::storeUnreadable);
        EXPECT_EQ(store.remove(kService, "a"), KeychainStatus::storeUnreadable);
        EXPECT_TRUE(std::filesystem::is_empty(temp / "elsewhere"));
    }
    {
        SCOPED_TRACE("a link in place of the lock file");
        const auto folder = temp / "planted";
        std::filesystem::create_directory(folder);
        // The target doesn't exist. An open that creates files and follows links would create it,
        // which is what the check below looks for.
        std::filesystem::create_symlink(temp / "created-through-link",
                                        folder / "keychain.json.lock");
        KeychainStore store(folder / "keychain.json");
        // A lock file that can't be opened fails the change as writeFailed, unlike a bad folder or
        // store file, which gives storeUnreadable.
        EXPECT_EQ(store.add(item("a", "secret")), KeychainStatus::writeFailed);
        EXPECT_FALSE(std::filesystem::exists(temp / "created-through-link"));
        EXPECT_FALSE(std::filesystem::exists(folder / "keychain.json"));
    }
    {
        SCOPED_TRACE("a link in place of the store file");
        const auto folder = temp / "linked-file";
        std::filesystem::create_directory(folder);
        // The linked file is a well-formed empty store, so following the link would give
        // itemNotFound instead of storeUnreadable.
        AtomicFileWriter::writeFile(temp / "other.json", R"({"items":[]})");
        std::filesystem::create_symlink(temp / "other.json", folder / "keychain.json");
        KeychainStore store(folder / "keychain.json");
        EXPECT_EQ(store.find(kService, "a").status, KeychainStatus::storeUnreadable);
        EXPECT_EQ(store.add(item("a", "secret")), KeychainStatus::storeUnreadable);
        EXPECT_EQ(readFile(temp / "other.json"), R"({"items":[]})");
        // Writing by rename would put a regular file in place of the link, so the link itself must
        // still be there too.
        EXPECT_TRUE(std::filesystem::is_symlink(folder / "keychain.json"));
    }
    {
        SCOPED_TRACE("a FIFO in place of the store file");
        const auto folder = temp / "fifo";
        std::filesystem::create_directory(folder);
        KeychainStore store(folder / "keychain.json");
        // Opening a FIFO for reading normally waits until someone opens it for writing, so a plain
        // open of the store file could block forever in any of these three calls.
        EXPECT_TRUE(finishesDespiteFifo(store.file(), [&] {
            EXPECT_EQ(store.find(kService, "a").status, KeychainStatus::storeUnreadable);
            EXPECT_EQ(store.add(item("a", "secret")), KeychainStatus::storeUnreadable);
            EXPECT_EQ(store.remove(kService, "a"), KeychainStatus::storeUnreadable);
        }));
        EXPECT_TRUE(std::filesystem::is_fifo(store.file())) << "never replaced";
    }
    if (::geteuid() == 0) {  // only root can give a folder away
        SCOPED_TRACE("another user's folder");
        const auto folder = temp / "stranger";
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        KeychainStore store(folder / "keychain.json");
        EXPECT_EQ(store.add(item("a", "secret")), KeychainStatus::storeUnreadable);
        EXPECT_EQ(store.find(kService, "a").status, KeychainStatus::storeUnreadable);
        // Not even a lock file may appear there, so the owner has to be checked before anything is
        // created.
        EXPECT_TRUE(std::filesystem::is_empty(folder));
    }
}

TEST(KeychainStoreTest, AnUnreadableStoreIsNeverReplaced) {
    // The four cases are text that isn't JSON, an object with no items, an item with only a
    // service, and an item whose data is "%%". One bad item makes the whole store unreadable.
    for (const char* contents : {"not json", "{}", R"({"items":[{"service":"s"}]})",
                                 R"({"items":[{"service":"s","account":"a","data":"%%"}]})"}) {
        SCOPED_TRACE(contents);
        TemporaryFolder temp;
        const auto file = temp / "keychain.json";
        AtomicFileWriter::writeFile(file, contents);
        KeychainStore store(file);
        EXPECT_EQ(store.find("s", "a").status, KeychainStatus::storeUnreadable);
        // Taking bad contents for an empty store would let this add overwrite them, and whatever
        // items they still hold would be lost.
        EXPECT_EQ(store.add(item("a", "x")), KeychainStatus::storeUnreadable);
        EXPECT_EQ(store.remove("s", "a"), KeychainStatus::storeUnreadable);
        EXPECT_EQ(readFile(file), contents);
    }
}

TEST(KeychainStoreTest, ConcurrentChangesFromTwoStoresAllLand) {
    TemporaryFolder temp;
    const auto file = temp / "keychain.json";
    KeychainStore first(file);
    KeychainStore second(file);  // as another process would
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run; the
        // stores are shared by reference.
        threads.emplace_back([&, t] {
            // Threads 0 and 2 share one object and 1 and 3 the other, so changes compete both
            // within one object and between two. A lock held only inside an object would not cover
            // the second case.
            KeychainStore& store = t % 2 == 0 ? first : second;
            for (int i = 0; i < 10; ++i) {
                // The accounts run from "0/0" to "3/9", 40 different ones, so no add can be a
                // duplicate. If two adds read the same old contents and both wrote, one item would
                // be missing below.
                EXPECT_EQ(store.add(item(std::to_string(t) + "/" + std::to_string(i), "x")),
                          KeychainStatus::success);
            }
        });
    }
    for (auto& thread : threads) {
        // The lookups must wait until all threads have finished, or they could miss items still to
        // be added.
        thread.join();
    }
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 10; ++i) {
            // Everything is looked up through the first object, including the 20 items that were
            // added through the second.
            EXPECT_EQ(first.find(kService, std::to_string(t) + "/" + std::to_string(i)).status,
                      KeychainStatus::success);
        }
    }
}

TEST(KeychainStoreTest, StatusMessagesAndLocation) {
    const std::pair<KeychainStatus, const char*> messages[] = {
        {KeychainStatus::success, "No error."},
        {KeychainStatus::itemNotFound, "The item isn't in the keychain."},
        {KeychainStatus::duplicateItem, "The item is already in the keychain."},
        {KeychainStatus::storeUnreadable, "The keychain file can't be read."},
        {KeychainStatus::writeFailed, "The keychain file couldn't be written."},
    };
    for (const auto& [status, message] : messages) {
        // The function takes a plain integer, not the enum, so it can also be handed codes that
        // are no status of the store.
        EXPECT_EQ(keychainStatusMessage(static_cast<std::int32_t>(status)), message);
    }
    // A code that is none of the five above has no message, and the answer is nullopt instead of a
    // general text.
    EXPECT_EQ(keychainStatusMessage(-25300), std::nullopt);

    TemporaryFolder temp;
    ScopedEnvironment data("XDG_DATA_HOME", temp.path().string());
    // The location follows XDG_DATA_HOME as it is set at the time of the call, with the store's
    // own folder and file name added.
    EXPECT_EQ(KeychainStore::standardLocation(), temp / "Orvell Keychain" / "keychain.json");
}

}  // namespace
}  // namespace orvell
