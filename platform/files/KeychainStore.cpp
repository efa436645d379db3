#include "platform/files/KeychainStore.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "kit/protocol/json/JsonErrors.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/crypto/Base64.hpp"
#include "platform/files/ApplicationSupport.hpp"
#include "platform/files/AtomicFileWriter.hpp"

namespace orvell {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Holds an exclusive lock on the store's lock file while a change reads and rewrites the store.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& lockFile) {
        fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
        if (fd_ >= 0) {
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

struct Store {
    bool readable = true;
    std::vector<KeychainItem> items;
};

std::optional<std::string> textMember(const JSONObject& object, std::string_view key) {
    const JSONValue* value = object.find(key);
    if (value == nullptr || !value->isString()) {
        return std::nullopt;
    }
    return *value->ifString();
}

Store readStore(const std::filesystem::path& file) {
    Store store;
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        std::error_code error;
        store.readable = !std::filesystem::exists(file, error) && !error;
        return store;
    }
    std::ostringstream text;
    text << stream.rdbuf();
    try {
        const JSONValue root = readJson(text.str());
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
            if (!service || !account || !bytes) {
                store.readable = false;
                return store;
            }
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

bool writeStore(const std::filesystem::path& file, const std::vector<KeychainItem>& items) {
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
        AtomicFileWriter::writeFile(file, writeJson(JSONObject{{"items", std::move(entries)}}),
                                    {.fileMode = kFileMode, .folderMode = kFolderMode});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

auto matching(std::string_view service, std::string_view account) {
    return [service, account](const KeychainItem& item) {
        return item.service == service && item.account == account;
    };
}

std::filesystem::path lockFileOf(const std::filesystem::path& file) {
    std::filesystem::path lock = file;
    lock += ".lock";
    return lock;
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
    return std::nullopt;
}

KeychainStore::KeychainStore(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path KeychainStore::standardLocation() {
    return applicationSupportFolder() / "Orvell Keychain" / "keychain.json";
}

KeychainStatus KeychainStore::add(const KeychainItem& item) {
    std::lock_guard guard(mutex_);
    try {
        createFolders(file_.parent_path(), kFolderMode);
    } catch (const std::exception&) {
        return KeychainStatus::writeFailed;
    }
    FileLock lock(lockFileOf(file_));
    if (!lock.held()) {
        return KeychainStatus::writeFailed;
    }
    Store store = readStore(file_);
    if (!store.readable) {
        return KeychainStatus::storeUnreadable;
    }
    if (std::any_of(store.items.begin(), store.items.end(), matching(item.service, item.account))) {
        return KeychainStatus::duplicateItem;
    }
    store.items.push_back(item);
    return writeStore(file_, store.items) ? KeychainStatus::success : KeychainStatus::writeFailed;
}

KeychainStatus KeychainStore::replace(const KeychainItem& item) {
    std::lock_guard guard(mutex_);
    try {
        createFolders(file_.parent_path(), kFolderMode);
    } catch (const std::exception&) {
        return KeychainStatus::writeFailed;
    }
    FileLock lock(lockFileOf(file_));
    if (!lock.held()) {
        return KeychainStatus::writeFailed;
    }
    Store store = readStore(file_);
    if (!store.readable) {
        return KeychainStatus::storeUnreadable;
    }
    std::erase_if(store.items, matching(item.service, item.account));
    store.items.push_back(item);
    return writeStore(file_, store.items) ? KeychainStatus::success : KeychainStatus::writeFailed;
}

KeychainLookup KeychainStore::find(std::string_view service, std::string_view account) const {
    std::lock_guard guard(mutex_);
    // Readers need no lock file: the store is only ever replaced whole.
    Store store = readStore(file_);
    if (!store.readable) {
        return {KeychainStatus::storeUnreadable, {}};
    }
    auto found = std::find_if(store.items.begin(), store.items.end(), matching(service, account));
    if (found == store.items.end()) {
        return {KeychainStatus::itemNotFound, {}};
    }
    return {KeychainStatus::success, std::move(found->data)};
}

KeychainStatus KeychainStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard guard(mutex_);
    std::error_code error;
    if (!std::filesystem::exists(file_, error)) {
        return error ? KeychainStatus::storeUnreadable : KeychainStatus::itemNotFound;
    }
    FileLock lock(lockFileOf(file_));
    if (!lock.held()) {
        return KeychainStatus::writeFailed;
    }
    Store store = readStore(file_);
    if (!store.readable) {
        return KeychainStatus::storeUnreadable;
    }
    const auto removed = std::erase_if(store.items, matching(service, account));
    if (removed == 0) {
        return KeychainStatus::itemNotFound;
    }
    return writeStore(file_, store.items) ? KeychainStatus::success : KeychainStatus::writeFailed;
}

}  // namespace orvell
