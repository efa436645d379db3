#pragma once

// UserDefaults: the application's small settings, kept as one JSON object in a file
// ($XDG_CONFIG_HOME/Orvell/defaults.json for the standard one). Texts, Booleans and numbers stay
// apart: a key that holds the text "YES" has no Boolean, and a Boolean has no number. Every
// change is written through at once, atomically (0600 in a 0700 folder of this user's that is
// no link). A missing file reads as empty; an unreadable one (or a link, a FIFO, anything but a
// regular file) too, and it is kept aside as "<name>.unreadable" before the first change
// replaces it. Safe from any thread.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kit/protocol/json/JSONValue.hpp"

namespace orvell {

class UserDefaults {
public:
    explicit UserDefaults(std::filesystem::path file);

    // The application's own defaults, read from standardLocation() on first use.
    static UserDefaults& standard();
    static std::filesystem::path standardLocation();

    std::optional<JSONValue> value(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    // A number that is a whole number in the 64-bit range.
    std::optional<std::int64_t> integer(std::string_view key) const;

    // Stores and writes through; false when the file could not be written (the value is kept
    // for this run all the same) or the value has no JSON form (NaN; then nothing is stored).
    bool set(std::string key, JSONValue value);
    bool remove(std::string_view key);

    // Everything, as stored.
    JSONObject snapshot() const;
    // Reads the file again (another process may have changed it).
    void reload();
    // Reads the file again, but keeps the values held when it doesn't read (a person's edit
    // with a mistake): false then, and the file is kept aside before the next change replaces
    // it. A missing file reads as empty.
    bool reloadKeepingLastGood();

    const std::filesystem::path& file() const { return file_; }

private:
    bool save(const std::string& text);

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    JSONObject values_;
    bool unreadableOnDisk_ = false;
};

}  // namespace orvell
