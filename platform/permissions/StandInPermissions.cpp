/*
 * Answers permission questions from a small JSON file and writes changes back to it. Lookups and
 * changes hold the object's mutex and parse the file afresh into Contents, so edits by other
 * processes show on the next call. A lookup only reads; the three changing operations pass a
 * callback to changeFile, which adds the lock file and does the read, change and write as one
 * step. After each parse keepOrRecall either remembers the contents or puts the last good ones in
 * place of a file that did not read.
 */
#include "platform/permissions/StandInPermissions.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include "kit/protocol/json/JsonErrors.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/files/ApplicationSupport.hpp"
#include "platform/files/StoreFolder.hpp"

namespace orvell {

// One parsed copy of the file. `unreadable` tells a damaged file from a missing one: both give
// empty objects, but only the damaged one falls back to the remembered answers.
struct StandInPermissions::Contents {
    JSONObject answers;
    JSONObject whenAsked;
    bool unreadable = false;
};

namespace {

using Contents = StandInPermissions::Contents;

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kAnswers = "answers";
constexpr std::string_view kWhenAsked = "whenAsked";

// A missing file gives empty objects with `unreadable` false, so once it is deleted keepOrRecall
// forgets the remembered answers too.
Contents parse(const StoreFileRead& read) {
    Contents contents;
    if (read.status == StoreFileStatus::missing) {
        return contents;
    }
    if (read.status == StoreFileStatus::unreadable) {
        contents.unreadable = true;
        return contents;
    }
    try {
        const JSONValue value = readJson(read.contents);
        if (!value.isObject()) {
            contents.unreadable = true;
            return contents;
        }
        // A section that is absent or not an object stays empty without making the file
        // unreadable, so {"answers": 5} reads as no answers.
        if (const JSONValue* answers = value.find(kAnswers); answers && answers->isObject()) {
            contents.answers = *answers->ifObject();
        }
        if (const JSONValue* asked = value.find(kWhenAsked); asked && asked->isObject()) {
            contents.whenAsked = *asked->ifObject();
        }
    } catch (const JsonReadError&) {
        contents.unreadable = true;
    }
    return contents;
}

// Empty for three cases alike: no such key, a value that is not a string, and a text that maps to
// no status.
std::optional<PermissionStatus> entry(const JSONObject& object, const std::string& key) {
    const JSONValue* value = object.find(key);
    const std::string* text = value ? value->ifString() : nullptr;
    return text ? fromRawValue<PermissionStatus>(*text) : std::nullopt;
}

// The recorded answer, NOT_DETERMINED for none.
PermissionStatus answer(const Contents& contents, const std::string& key) {
    return entry(contents.answers, key).value_or(PermissionStatus::notDetermined);
}

// Holds an exclusive lock on the folder's lock file, shared with every other process.
class FileLock {
public:
    explicit FileLock(const StoreFolder& folder)
        : fd_(folder.openLockFile("permissions.json.lock")) {
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "permissions lock");
        }
        // A signal can interrupt the wait with EINTR, so the call is repeated.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                // close may change errno, and the destructor does not run when the constructor
                // throws, so the error is saved and the descriptor closed here.
                const int error = errno;
                ::close(fd_);
                throw std::system_error(error, std::generic_category(), "permissions lock");
            }
        }
    }
    ~FileLock() { ::close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

}  // namespace

StandInPermissions::StandInPermissions(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path StandInPermissions::standardLocation() {
    return userConfigFolder() / "Orvell" / "permissions.json";
}

std::string StandInPermissions::key(PermissionKind kind, std::optional<std::string_view> target) {
    std::string key(rawValue(kind));
    // An empty target still adds the space, so it gives a different key from no target.
    if (target) {
        key += ' ';
        key += *target;
    }
    return key;
}

// A file that doesn't read (a person's edit with a mistake) stands for the last one that did.
void StandInPermissions::keepOrRecall(Contents& contents) const {
    if (contents.unreadable) {
        // `unreadable` stays set, because changeFile still needs it to decide whether to move the
        // file aside.
        contents.answers = lastAnswers_;
        contents.whenAsked = lastWhenAsked_;
    } else {
        lastAnswers_ = contents.answers;
        lastWhenAsked_ = contents.whenAsked;
    }
}

PermissionStatus StandInPermissions::status(const std::string& key) const {
    std::lock_guard lock(mutex_);
    try {
        // A lookup does not ask for the folder to be created; failing to open it counts as no
        // answer.
        const StoreFolder folder =
            StoreFolder::open(file_.parent_path(), kFolderMode, StoreFolder::IfMissing::fail);
        Contents contents = parse(folder.read(file_.filename().string()));
        keepOrRecall(contents);
        return answer(contents, key);
    } catch (const std::system_error&) {
        return PermissionStatus::notDetermined;
    }
}

namespace {

// Reads, changes and writes the file under the lock; `change` answers what the caller gets and
// whether anything changed. `failed` is what a failure to reach the file answers.
template <class Answer>
Answer changeFile(const std::filesystem::path& file,
                  const std::function<void(Contents&)>& keepOrRecall,
                  const std::function<std::pair<Answer, bool>(Contents&)>& change, Answer failed) {
    try {
        const StoreFolder folder =
            StoreFolder::open(file.parent_path(), kFolderMode, StoreFolder::IfMissing::create);
        // Held to the end of the block, so that no other process using this lock can write between
        // the read and the write below and lose its change.
        const FileLock lock(folder);
        const std::string name = file.filename().string();
        Contents contents = parse(folder.read(name));
        keepOrRecall(contents);
        auto [result, changed] = change(contents);
        if (!changed) {
            return result;
        }
        // An editor does not take the lock and may have removed the file since the first read, so
        // the rename is tried only if something is still there.
        if (contents.unreadable && folder.read(name).status != StoreFileStatus::missing) {
            // Keep what could not be read rather than silently overwrite it.
            folder.rename(name, name + ".unreadable");
        }
        JSONObject whole;
        whole.set(std::string(kAnswers), contents.answers);
        whole.set(std::string(kWhenAsked), contents.whenAsked);
        folder.write(name, writeJson(whole, {.pretty = true}) + "\n", kFileMode);
        // Clearing the flag makes keepOrRecall remember the new contents rather than bring back
        // the older ones. It happens after the write, so a write that throws leaves the remembered
        // ones as they were.
        contents.unreadable = false;
        keepOrRecall(contents);
        return result;
    } catch (const std::exception&) {
        return failed;
    }
}

}  // namespace

// The callback changes the remembered contents through `this`, so it must run while the caller
// holds mutex_.
std::function<void(Contents&)> StandInPermissions::recall() const {
    return [this](Contents& contents) { keepOrRecall(contents); };
}

PermissionStatus StandInPermissions::request(const std::string& key) {
    std::lock_guard lock(mutex_);
    PermissionStatus configured = PermissionStatus::granted;
    const std::function<std::pair<PermissionStatus, bool>(Contents&)> change =
        [&](Contents& contents) {
            // With "CONTACTS" set to DENIED under whenAsked and nothing recorded, the first
            // request records and returns DENIED. Later requests return that record, even if
            // whenAsked has changed since.
            const PermissionStatus recorded = answer(contents, key);
            if (recorded != PermissionStatus::notDetermined) {
                return std::pair{recorded, false};
            }
            configured = entry(contents.whenAsked, key).value_or(PermissionStatus::granted);
            if (configured == PermissionStatus::notDetermined) {
                return std::pair{configured, false};  // the person did not answer
            }
            contents.answers.set(key, std::string(rawValue(configured)));
            return std::pair{configured, true};
        };
    // Without the file the answer is given all the same; it is not remembered.
    return changeFile(file_, recall(), change, configured);
}

bool StandInPermissions::set(const std::string& key, PermissionStatus status) {
    std::lock_guard lock(mutex_);
    const std::function<std::pair<bool, bool>(Contents&)> change = [&](Contents& contents) {
        // With the key gone, the next request consults whenAsked again.
        if (status == PermissionStatus::notDetermined) {
            contents.answers.erase(key);
        } else {
            contents.answers.set(key, std::string(rawValue(status)));
        }
        return std::pair{true, true};
    };
    return changeFile(file_, recall(), change, false);
}

bool StandInPermissions::setAnswerWhenAsked(const std::string& key, PermissionStatus status) {
    std::lock_guard lock(mutex_);
    const std::function<std::pair<bool, bool>(Contents&)> change = [&](Contents& contents) {
        // Answers already recorded are untouched. NOT_DETERMINED is stored here rather than
        // erased, because request takes it as a question left open, while a missing entry means
        // GRANTED.
        contents.whenAsked.set(key, std::string(rawValue(status)));
        return std::pair{true, true};
    };
    return changeFile(file_, recall(), change, false);
}

}  // namespace orvell
