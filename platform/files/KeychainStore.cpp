/*
 * Keeps keychain items in one JSON file that is read whole for each call and rewritten whole for
 * each change. A change takes the instance's mutex, opens the folder, locks the lock file beside
 * the store, reads, edits the list in memory and writes it back; a lookup skips the lock file. The
 * mutex orders threads that share one instance, and the file lock orders changes made by other
 * instances and processes. Nothing is cached between calls, so each sees what others last wrote.
 */
#include "platform/files/KeychainStore.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "kit/protocol/json/JsonErrors.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/crypto/Base64.hpp"
#include "platform/files/ApplicationSupport.hpp"
#include "platform/files/StoreFolder.hpp"

namespace orvell {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Holds an exclusive lock on the store's lock file while a change reads and rewrites the store.
class FileLock {
public:
    FileLock(const StoreFolder& folder, const std::string& name) : fd_(folder.openLockFile(name)) {
        if (fd_ >= 0) {
            // A signal can interrupt the wait for the lock; the call is then repeated.
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0) {
            ::close(fd_);  // releases the lock
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A store as read. When `readable` is false, `items` may be empty or hold just the entries before
// the bad one, so it must not be written back.
struct Store {
    bool readable = true;
    std::vector<KeychainItem> items;
};

// A member that is missing and one that is not a string both give none.
std::optional<std::string> textMember(const JSONObject& object, std::string_view key) {
    const JSONValue* value = object.find(key);
    if (value == nullptr || !value->isString()) {
        return std::nullopt;
    }
    return *value->ifString();
}

Store readStore(const StoreFolder& folder, const std::string& name) {
    Store store;
    StoreFileRead file = folder.read(name, kFileMode);
    if (file.status != StoreFileStatus::read) {
        // A missing file counts as an empty store, which lets the first `add` or `replace` create
        // it. Any other failure makes the store unreadable, so that a change stops instead of
        // overwriting contents it could not see.
        store.readable = file.status == StoreFileStatus::missing;
        return store;
    }
    try {
        const JSONValue root = readJson(file.contents);
        const JSONValue* items = root.find("items");
        if (items == nullptr || !items->isArray()) {
            store.readable = false;
            return store;
        }
        for (const JSONValue& entry : *items->ifArray()) {
            const JSONObject* object = entry.ifObject();
            if (object == nullptr) {
                store.readable = false;
                return store;
            }
            auto service = textMember(*object, "service");
            auto account = textMember(*object, "account");
            auto data = textMember(*object, "data");
            std::optional<Bytes> bytes = data ? base64Decode(*data) : std::nullopt;
            // One bad entry makes the whole store unreadable. If it were skipped, the next change
            // would write the list without it and the item would be lost.
            if (!service || !account || !bytes) {
                store.readable = false;
                return store;
            }
            // Label and accessibility may be missing, unlike the three members tested above; they
            // then become empty text.
            store.items.push_back(KeychainItem{
                .service = std::move(*service),
                .account = std::move(*account),
                .label = textMember(*object, "label").value_or(""),
                .accessibility = textMember(*object, "accessibility").value_or(""),
                .data = std::move(*bytes),
            });
        }
    } catch (const JsonReadError&) {
        store.readable = false;
    }
    return store;
}

// Writes exactly the members listed here. A field added to KeychainItem has to be added both here
// and in `readStore`, or it is lost at the next change of any item. Failures to encode or write
// that throw a std::exception come back as false.
bool writeStore(const StoreFolder& folder, const std::string& name,
                const std::vector<KeychainItem>& items) {
    JSONArray entries;
    for (const KeychainItem& item : items) {
        entries.push_back(JSONObject{
            {"service", item.service},
            {"account", item.account},
            {"label", item.label},
            {"accessibility", item.accessibility},
            {"data", base64Encode(item.data)},
        });
    }
    try {
        folder.write(name, writeJson(JSONObject{{"items", std::move(entries)}}), kFileMode);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The predicate keeps views, not copies, so the strings behind `service` and `account` must
// outlive it. Both must match: the same account under another service is another item.
auto matching(std::string_view service, std::string_view account) {
    return [service, account](const KeychainItem& item) {
        return item.service == service && item.account == account;
    };
}

// The store's folder, opened (and created when asked); none when it is missing and not to be
// created, or when it cannot be used: `failure` then says how to answer.
std::optional<StoreFolder> openFolder(const std::filesystem::path& file,
                                      StoreFolder::IfMissing ifMissing, KeychainStatus& failure) {
    try {
        return StoreFolder::open(file.parent_path(), kFolderMode, ifMissing);
    } catch (const std::system_error& error) {
        const int code = error.code().value();
        // With `fail`, a missing folder means there is no store yet and so no item. With `create`,
        // the same ENOENT means the folder could not be made, and it ends as `writeFailed`.
        if (code == ENOENT && ifMissing == StoreFolder::IfMissing::fail) {
            failure = KeychainStatus::itemNotFound;
        } else if (code == ELOOP || code == ENOTDIR || code == EPERM) {
            failure = KeychainStatus::storeUnreadable;  // a link, a file or a stranger's folder
        } else {
            failure = KeychainStatus::writeFailed;
        }
    } catch (const std::exception&) {
        failure = KeychainStatus::writeFailed;
    }
    return std::nullopt;
}

// For "keychain.json" this gives "keychain.json.lock". The lock needs a file of its own: the store
// is replaced whole, and a lock on the old file would not hold back someone who opens the new one.
std::string lockFileOf(const std::string& name) {
    return name + ".lock";
}

}  // namespace

std::optional<std::string> keychainStatusMessage(std::int32_t status) {
    switch (static_cast<KeychainStatus>(status)) {
        case KeychainStatus::success:
            return "No error.";
        case KeychainStatus::itemNotFound:
            return "The item isn't in the keychain.";
        case KeychainStatus::duplicateItem:
            return "The item is already in the keychain.";
        case KeychainStatus::storeUnreadable:
            return "The keychain file can't be read.";
        case KeychainStatus::writeFailed:
            return "The keychain file couldn't be written.";
    }
    // Reached by a number that is none of the statuses above.
    return std::nullopt;
}

KeychainStore::KeychainStore(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path KeychainStore::standardLocation() {
    return applicationSupportFolder() / "Orvell Keychain" / "keychain.json";
}

KeychainStatus KeychainStore::add(const KeychainItem& item) {
    // Taken before the file lock and held to the end, as in the other methods; a new method should
    // keep that order.
    std::lock_guard guard(mutex_);
    KeychainStatus failure = KeychainStatus::writeFailed;
    const std::optional<StoreFolder> folder =
        openFolder(file_, StoreFolder::IfMissing::create, failure);
    if (!folder) {
        return failure;
    }
    const std::string name = file_.filename().string();
    FileLock lock(*folder, lockFileOf(name));
    if (!lock.held()) {
        return KeychainStatus::writeFailed;
    }
    // Read after the lock is taken. Contents read earlier could miss another process's change, and
    // writing them back would undo it.
    Store store = readStore(*folder, name);
    if (!store.readable) {
        return KeychainStatus::storeUnreadable;
    }
    // The lock is held from this test to the write, so two callers adding the same item cannot
    // both pass it: the second reads the first one's item and gets `duplicateItem`.
    if (std::any_of(store.items.begin(), store.items.end(), matching(item.service, item.account))) {
        return KeychainStatus::duplicateItem;
    }
    store.items.push_back(item);
    return writeStore(*folder, name, store.items) ? KeychainStatus::success
                                                  : KeychainStatus::writeFailed;
}

KeychainStatus KeychainStore::replace(const KeychainItem& item) {
    std::lock_guard guard(mutex_);
    KeychainStatus failure = KeychainStatus::writeFailed;
    const std::optional<StoreFolder> folder =
        openFolder(file_, StoreFolder::IfMissing::create, failure);
    if (!folder) {
        return failure;
    }
    const std::string name = file_.filename().string();
    FileLock lock(*folder, lockFileOf(name));
    if (!lock.held()) {
        return KeychainStatus::writeFailed;
    }
    Store store = readStore(*folder, name);
    if (!store.readable) {
        return KeychainStatus::storeUnreadable;
    }
    // Finding nothing to erase is no error, so `replace` also adds a new item. The item moves to
    // the end: replacing A in A, B, C stores B, C, A.
    std::erase_if(store.items, matching(item.service, item.account));
    store.items.push_back(item);
    return writeStore(*folder, name, store.items) ? KeychainStatus::success
                                                  : KeychainStatus::writeFailed;
}

KeychainLookup KeychainStore::find(std::string_view service, std::string_view account) const {
    std::lock_guard guard(mutex_);
    KeychainStatus failure = KeychainStatus::storeUnreadable;
    const std::optional<StoreFolder> folder =
        openFolder(file_, StoreFolder::IfMissing::fail, failure);
    if (!folder) {
        // A lookup writes nothing, so a `writeFailed` from `openFolder` is reported as an
        // unreadable store; `itemNotFound` passes through.
        return {failure == KeychainStatus::itemNotFound ? failure : KeychainStatus::storeUnreadable,
                {}};
    }
    // Readers need no lock file: the store is only ever replaced whole.
    Store store = readStore(*folder, file_.filename().string());
    if (!store.readable) {
        return {KeychainStatus::storeUnreadable, {}};
    }
    auto found = std::find_if(store.items.begin(), store.items.end(), matching(service, account));
    if (found == store.items.end()) {
        return {KeychainStatus::itemNotFound, {}};
    }
    // The data can be moved out because `store` is this call's own copy.
    return {KeychainStatus::success, std::move(found->data)};
}

KeychainStatus KeychainStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard guard(mutex_);
    KeychainStatus failure = KeychainStatus::storeUnreadable;
    const std::optional<StoreFolder> folder =
        openFolder(file_, StoreFolder::IfMissing::fail, failure);
    if (!folder) {
        return failure;
    }
    const std::string name = file_.filename().string();
    // Answers for a missing store before the lock file is opened. The contents read here are not
    // used: another change may come before the lock is held, so the list to edit is read again
    // below.
    if (folder->read(name, kFileMode).status == StoreFileStatus::missing) {
        return KeychainStatus::itemNotFound;
    }
    FileLock lock(*folder, lockFileOf(name));
    if (!lock.held()) {
        return KeychainStatus::writeFailed;
    }
    Store store = readStore(*folder, name);
    if (!store.readable) {
        return KeychainStatus::storeUnreadable;
    }
    const auto removed = std::erase_if(store.items, matching(service, account));
    // Returns before the write, so removing an unknown item leaves the file untouched.
    if (removed == 0) {
        return KeychainStatus::itemNotFound;
    }
    return writeStore(*folder, name, store.items) ? KeychainStatus::success
                                                  : KeychainStatus::writeFailed;
}

}  // namespace orvell
