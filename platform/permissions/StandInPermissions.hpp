#pragma once

// StandInPermissions: the answers a person gave to the permission questions that this system has
// no facts for (automating an app, reading contacts, photos or reminders), kept in one JSON file
// ($XDG_CONFIG_HOME/Orvell/permissions.json) so that an answer outlives the process that asked.
// A permission is NOT_DETERMINED until it is asked for; asking records the answer configured for
// it (GRANTED unless the file says otherwise) and answers it. Every change is read, made and
// written under a lock shared by all processes, atomically (0600 in a 0700 folder).
//
// File form: {"answers": {key: status}, "whenAsked": {key: status}}, statuses as their wire texts
// ("GRANTED", "DENIED", "NOT_DETERMINED", "UNKNOWN"). A key is a permission kind's wire text,
// followed by " " and a target where the permission has one ("AUTOMATION com.apple.MobileSMS").
// Entries that do not read are ignored; a file that does not read stands for the last one this
// object read (empty when none), and is kept aside as "permissions.json.unreadable" before the
// first change replaces it. Safe from any thread.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kit/protocol/connector/ConnectorManifest.hpp"

namespace orvell {

class StandInPermissions {
public:
    explicit StandInPermissions(std::filesystem::path file);

    // $XDG_CONFIG_HOME/Orvell/permissions.json (~/.config without the variable).
    static std::filesystem::path standardLocation();
    // The key of a permission: "CONTACTS", "AUTOMATION com.apple.Notes".
    static std::string key(PermissionKind kind, std::optional<std::string_view> target = {});

    const std::filesystem::path& file() const { return file_; }

    // The recorded answer; NOT_DETERMINED when none is.
    PermissionStatus status(const std::string& key) const;
    // The recorded answer, or (none recorded) records and answers the configured one.
    PermissionStatus request(const std::string& key);
    // Records an answer, as the person does in the system's settings; NOT_DETERMINED forgets it.
    // False when the file could not be written.
    bool set(const std::string& key, PermissionStatus status);
    // What asking will record from now on; false when the file could not be written.
    bool setAnswerWhenAsked(const std::string& key, PermissionStatus status);

    struct Contents;

private:
    void keepOrRecall(Contents& contents) const;
    std::function<void(Contents&)> recall() const;

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    // What the file held when it last read.
    mutable JSONObject lastAnswers_;
    mutable JSONObject lastWhenAsked_;
};

}  // namespace orvell
