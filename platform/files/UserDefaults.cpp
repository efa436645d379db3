/*
 * Holds the settings as a JSON object in memory and writes the whole object out on each change.
 * Loads go through readObject, which separates a missing file from an unreadable one; the latter
 * sets unreadableOnDisk_, and save() then moves the file aside before writing. mutex_ guards both
 * the values and that flag: the typed getters lock through value(), while set and remove hold the
 * lock across their save.
 */
#include "platform/files/UserDefaults.hpp"

#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include "kit/protocol/json/JsonErrors.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/files/ApplicationSupport.hpp"
#include "platform/files/StoreFolder.hpp"

namespace orvell {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

enum class ReadOutcome { read, missing, unreadable };

// Fills `into` when the outcome is read and leaves it alone otherwise. Text that parses but has no
// object at its root, such as [1], counts as unreadable.
ReadOutcome readObject(const std::filesystem::path& file, JSONObject& into) {
    StoreFileRead read;
    try {
        read = StoreFolder::open(file.parent_path(), kFolderMode, StoreFolder::IfMissing::fail)
                   .read(file.filename().string());
    } catch (const std::system_error& error) {
        // A missing folder means a missing file; a link in its place or another owner means
        // unreadable.
        return error.code().value() == ENOENT ? ReadOutcome::missing : ReadOutcome::unreadable;
    }
    if (read.status != StoreFileStatus::read) {
        return read.status == StoreFileStatus::missing ? ReadOutcome::missing
                                                       : ReadOutcome::unreadable;
    }
    try {
        const JSONValue value = readJson(read.contents);
        if (const JSONObject* object = value.ifObject()) {
            into = *object;
            return ReadOutcome::read;
        }
    } catch (const JsonReadError&) {
    }
    return ReadOutcome::unreadable;
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    reload();
}

UserDefaults& UserDefaults::standard() {
    static UserDefaults defaults(standardLocation());
    return defaults;
}

std::filesystem::path UserDefaults::standardLocation() {
    return userConfigFolder() / "Orvell" / "defaults.json";
}

void UserDefaults::reload() {
    JSONObject values;
    const ReadOutcome outcome = readObject(file_, values);
    // Locked after the disk has been read, so getters on other threads don't wait for the file.
    std::lock_guard lock(mutex_);
    values_ = outcome == ReadOutcome::read ? values : JSONObject{};
    unreadableOnDisk_ = outcome == ReadOutcome::unreadable;
}

bool UserDefaults::reloadKeepingLastGood() {
    JSONObject values;
    const ReadOutcome outcome = readObject(file_, values);
    std::lock_guard lock(mutex_);
    // Set before the early return, so that the next save still moves the bad file aside although
    // the old values stay.
    unreadableOnDisk_ = outcome == ReadOutcome::unreadable;
    if (unreadableOnDisk_) {
        return false;
    }
    values_ = outcome == ReadOutcome::read ? std::move(values) : JSONObject{};
    return true;
}

std::optional<JSONValue> UserDefaults::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    if (const JSONValue* found = values_.find(key)) {
        return *found;
    }
    return std::nullopt;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    const std::optional<JSONValue> found = value(key);
    return found ? found->stringValue() : std::nullopt;
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
    const std::optional<JSONValue> found = value(key);
    return found ? found->boolValue() : std::nullopt;
}

std::optional<double> UserDefaults::number(std::string_view key) const {
    const std::optional<JSONValue> found = value(key);
    return found ? found->numberValue() : std::nullopt;
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
    const std::optional<JSONValue> found = value(key);
    const JSONNumber* number = found ? found->ifNumber() : nullptr;
    if (number == nullptr) {
        return std::nullopt;
    }
    // The exact integer goes first because a double has 53 bits of precision: 9007199254740993
    // would come back as 9007199254740992.
    if (number->hasExactInteger()) {
        return number->exact;
    }
    // Here 3.0 gives 3 and 3.5 gives none. The range is tested before the cast, since casting a
    // double outside it is undefined; -2^63 itself fits, hence >= below and < above.
    const double v = number->value;
    // 2^63 is the first double past the int64 range.
    if (std::isfinite(v) && std::trunc(v) == v && v >= -9223372036854775808.0 &&
        v < 9223372036854775808.0) {
        return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

bool UserDefaults::set(std::string key, JSONValue value) {
    std::lock_guard lock(mutex_);
    // Changed and serialized as a copy, so that a value JSON refuses leaves values_ as it was.
    JSONObject changed = values_;
    changed.set(std::move(key), std::move(value));
    std::string text;
    try {
        text = writeJson(changed, {.pretty = true}) + "\n";
    } catch (const JsonWriteError&) {
        return false;  // a value JSON cannot hold (NaN, broken UTF-8) is not stored at all
    }
    // Assigned before saving: after a failed write the value stays in memory, and the next
    // successful save writes it along with the rest.
    values_ = std::move(changed);
    return save(text);
}

bool UserDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    // Removing an absent key succeeds without touching the disk.
    if (!values_.erase(key)) {
        return true;
    }
    return save(writeJson(values_, {.pretty = true}) + "\n");
}

JSONObject UserDefaults::snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
}

// The caller must hold mutex_; locking it again here would be undefined for a std::mutex.
bool UserDefaults::save(const std::string& text) {
    try {
        const StoreFolder folder =
            StoreFolder::open(file_.parent_path(), kFolderMode, StoreFolder::IfMissing::create);
        const std::string name = file_.filename().string();
        // The file is looked at again because it may have gone since the last load, and renaming a
        // missing file would throw and stop the save.
        if (unreadableOnDisk_) {
            // Keep what could not be read rather than silently overwrite it.
            if (folder.read(name).status != StoreFileStatus::missing) {
                folder.rename(name, name + ".unreadable");
            }
            // Reached once the rename has succeeded. When it throws, the flag stays set, nothing
            // is written, and the next save tries again.
            unreadableOnDisk_ = false;
        }
        folder.write(name, text, kFileMode);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace orvell
