/*
 * Builds the sentence that tells a person what a connector still waits for, or gives none when
 * there is nothing to report. `waitingLine` checks in order whether the slot is wanted, whether
 * its agent answers and whether it is on, and only then goes through the unfinished required
 * items. `waitsFor` turns an item into a phrase, with `answer` and `automationTarget` supplying
 * the entry to write for a permission. The slot and the settings paths are only read.
 */
#include "app/headless/ConnectorWaits.hpp"

#include <vector>

#include "kit/protocol/json/JsonEnum.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/permissions/StandInPermissions.hpp"

namespace orvell::app {

namespace {

// What the person writes into permissions.json for a permission.
std::string answer(PermissionKind kind, std::optional<std::string_view> target,
                   const SettingsFiles& files) {
    // For a key of REMINDERS this reads "REMINDERS": "GRANTED" in, followed by the path of the
    // permissions file.
    return "\"" + StandInPermissions::key(kind, target) + "\": \"GRANTED\" in " +
           files.permissions.string();
}

// The application an automation item names: the target the agent reported, else the one the
// connector drives.
std::string automationTarget(const ConnectorSlot& slot) {
    // A missing manifest, a manifest without an automation permission and a permission without a
    // target all fall through to the fixed identifiers below.
    if (const auto& manifest = slot.manifest.get()) {
        if (const auto permission = manifest->permission(PermissionKind::automation);
            permission && permission->target) {
            return *permission->target;
        }
    }
    // Every connector but Messages gets the Notes identifier, so another one with a control item
    // needs its own case here.
    return slot.id() == ConnectorID::messages ? "com.apple.MobileSMS" : "com.apple.Notes";
}

// Each phrase has to read on from "waits for" and be joinable with "and". The result is empty for
// a kind that no case handles.
std::optional<std::string> waitsFor(const ConnectorSlot& slot, const SetupItem& item,
                                    const SettingsFiles& files) {
    // Changes the wording for the Messages database and the photo library alone: a denied one asks
    // for something readable instead of naming the tool that makes one.
    const bool denied = item.status == PermissionStatus::denied;
    switch (item.task.kind()) {
        case SetupTask::Kind::allowInBackground:
            return "its agent to be allowed to run";
        case SetupTask::Kind::fullDiskAccess:
            return denied ? std::string("a Messages database it can read")
                          : std::string(
                                "the Messages database (OrvellMessagesStandIn create "
                                "--sample makes one)");
        case SetupTask::Kind::control:
            return answer(PermissionKind::automation, automationTarget(slot), files);
        case SetupTask::Kind::contacts:
            return answer(PermissionKind::contacts, std::nullopt, files);
        case SetupTask::Kind::reminders:
            return answer(PermissionKind::reminders, std::nullopt, files);
        case SetupTask::Kind::photos:
            return denied ? std::string("a photo library it can read")
                          : std::string("a photo library (OrvellPhotosStandIn create makes one)");
        // The braces give the reference its own scope; without them the later case label would
        // jump past its initialization, which doesn't compile.
        case SetupTask::Kind::browserExtension: {
            const std::optional<DefaultBrowser>& browser = slot.setup().defaultBrowser.get();
            return "the Orvell extension of " +
                   (browser ? browser->name : std::string("a Chromium-family browser")) +
                   " to connect";
        }
        case SetupTask::Kind::folders:
            return "a shared folder (list one under \"" + std::string(kSharedFoldersKey) +
                   "\" in " + files.defaults.string() + ")";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> waitingLine(const ConnectorSlot& slot, const SettingsFiles& files) {
    if (!slot.isWanted()) {
        return std::nullopt;
    }
    const std::string& name = slot.descriptor().displayName;
    const ConnectorSetup setup = slot.setup().setup();
    // Without an answer nothing is known to wait for, so the connector counts as on; but calls
    // to it can't be answered.
    if (!setup.isAnswering()) {
        // The lookup by bundle identifier comes first; the descriptor's helper name stands in when
        // it finds none.
        const std::string program =
            std::string(OrvellIdentity::programName(slot.descriptor().bundleIdentifier)
                            .value_or(slot.descriptor().helperName));
        return name + " waits for its agent " + program + " to answer";
    }
    // Has to follow the check for an answer: a silent connector counts as on, so testing this
    // first would return no line for it.
    if (slot.isOn()) {
        return std::nullopt;
    }
    std::vector<std::string> things;
    for (const SetupItem& item : setup.requiredItems()) {
        if (item.isDone()) {
            continue;
        }
        if (std::optional<std::string> thing = waitsFor(slot, item, files)) {
            things.push_back(std::move(*thing));
        }
    }
    if (things.empty()) {
        return std::nullopt;  // nothing left to do: it is marked set up at its next refresh
    }
    // Two things a and b give "waits for a and b"; a third adds another "and", without commas.
    std::string line = name + " waits for ";
    for (std::size_t i = 0; i < things.size(); ++i) {
        if (i > 0) {
            line += " and ";
        }
        line += things[i];
    }
    return line;
}

}  // namespace orvell::app
