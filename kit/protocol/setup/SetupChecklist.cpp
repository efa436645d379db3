/*
 * Builds one connector's checklist from its manifest and a few known facts, then answers questions
 * about it. The constructor does the whole computation: small helpers reduce the manifest's
 * permissions to one status per task, and the items are appended in display order. The later
 * queries only read those items, so a new manifest calls for a new ConnectorSetup. Throughout,
 * unknown means that nothing has been reported, which is kept apart from denied and notDetermined:
 * it blocks completion but does not ask the person to act.
 */
#include "kit/protocol/setup/SetupChecklist.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace orvell {

namespace {

using Status = PermissionStatus;

// The status of the first permission of that kind; unknown without a manifest or permission.
Status statusOf(const std::optional<ConnectorManifest>& manifest, PermissionKind kind) {
    if (!manifest) {
        return Status::unknown;
    }
    const auto permission = manifest->permission(kind);
    return permission ? permission->status : Status::unknown;
}

// The status of the first extension permission whose target is that browser.
Status extensionStatus(const std::optional<ConnectorManifest>& manifest, BrowserKind browser) {
    if (!manifest) {
        return Status::unknown;
    }
    for (const ConnectorPermission& p : manifest->permissions) {
        // Both the kind and the target must match, so the extension of one browser never answers
        // for another.
        if (p.kind == PermissionKind::browserExtension && p.target == bundleIdentifier(browser)) {
            return p.status;
        }
    }
    return Status::unknown;
}

// The name of the application to automate: the one the first automation permission targets
// when it is known, else `fallback`.
std::string appName(const std::optional<ConnectorManifest>& manifest, std::string_view fallback) {
    // Targets outside this table fall back to the caller's name, so a raw bundle identifier is
    // never shown.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kNames{{
        {"com.apple.MobileSMS", "Messages"},
        {"com.apple.Notes", "Notes"},
        {"com.apple.reminders", "Reminders"},
        {"com.apple.Photos", "Photos"},
    }};
    if (manifest) {
        const auto automation = manifest->permission(PermissionKind::automation);
        if (automation && automation->target) {
            for (const auto& [target, name] : kNames) {
                if (*automation->target == target) {
                    return std::string(name);
                }
            }
        }
    }
    return std::string(fallback);
}

// Any granted folder counts; all denied is denied; none, or any other mix, is not determined.
Status foldersStatus(const std::optional<ConnectorManifest>& manifest) {
    if (!manifest) {
        return Status::unknown;
    }
    bool any = false;
    bool allDenied = true;
    for (const ConnectorPermission& p : manifest->permissions) {
        if (p.kind != PermissionKind::filesAndFolders) {
            continue;
        }
        // One granted folder settles the answer at once, whatever the folders after it say.
        if (p.status == Status::granted) {
            return Status::granted;
        }
        any = true;
        allDenied = allDenied && p.status == Status::denied;
    }
    // The any flag is needed because allDenied starts true: with no folder entries the result
    // would otherwise be denied. Two denied entries give denied; one denied and one unknown give
    // notDetermined.
    return any && allDenied ? Status::denied : Status::notDetermined;
}

BrowserKind otherBrowser(BrowserKind browser) {
    return browser == BrowserKind::safari ? BrowserKind::chrome : BrowserKind::safari;
}

}  // namespace

SetupTask SetupTask::control(std::string app) {
    SetupTask task(Kind::control);
    task.app_ = std::move(app);
    return task;
}

SetupTask SetupTask::browserExtension(BrowserKind browser) {
    SetupTask task(Kind::browserExtension);
    task.browser_ = browser;
    return task;
}

ConnectorSetup::ConnectorSetup(ConnectorID connector,
                               const std::optional<ConnectorManifest>& manifest,
                               bool helperNeedsApproval, BrowserKind defaultBrowser,
                               bool browserConnectedBefore)
    : connector_(connector), isAnswering_(manifest.has_value()) {
    constexpr SetupNeed required = SetupNeed::required;
    // Approval comes first in the list and is never marked granted, so while this item exists
    // isComplete() is false and needsYou() is true, even before the agent has answered.
    if (helperNeedsApproval) {
        items_.push_back({SetupTask::allowInBackground(), Status::notDetermined, required});
    }
    switch (connector) {
        case ConnectorID::messages:
            items_.push_back({SetupTask::fullDiskAccess(),
                              statusOf(manifest, PermissionKind::fullDiskAccess), required});
            // The application name is part of the task's identity, so looking this item up with
            // item() needs the same name that appName gives here.
            items_.push_back({SetupTask::control(appName(manifest, "Messages")),
                              statusOf(manifest, PermissionKind::automation),
                              messagesRequiresSending ? required : SetupNeed::optional});
            // Being optional, contacts holds back neither isComplete() nor needsYou(), whatever
            // its status.
            items_.push_back({SetupTask::contacts(), statusOf(manifest, PermissionKind::contacts),
                              SetupNeed::optional});
            break;
        case ConnectorID::reminders:
            items_.push_back(
                {SetupTask::reminders(), statusOf(manifest, PermissionKind::reminders), required});
            break;
        case ConnectorID::notes:
            items_.push_back({SetupTask::control(appName(manifest, "Notes")),
                              statusOf(manifest, PermissionKind::automation), required});
            break;
        case ConnectorID::photos:
            items_.push_back(
                {SetupTask::photos(), statusOf(manifest, PermissionKind::photos), required});
            break;
        case ConnectorID::browser: {
            Status status = extensionStatus(manifest, defaultBrowser);
            // An extension that connected before counts as done even when the manifest does not
            // report it granted now. The manifest is still required, so without an answer the
            // status stays unknown.
            if (status != Status::granted && browserConnectedBefore && manifest) {
                status = Status::granted;
            }
            items_.push_back({SetupTask::browserExtension(defaultBrowser), status, required});
            // This is kept beside the list rather than in it, so the other browser's extension
            // does not affect completion.
            otherBrowserConnected_ =
                extensionStatus(manifest, otherBrowser(defaultBrowser)) == Status::granted;
            break;
        }
        case ConnectorID::files:
            items_.push_back({SetupTask::folders(), foldersStatus(manifest), required});
            break;
    }
}

std::optional<SetupItem> ConnectorSetup::item(const SetupTask& task) const {
    for (const SetupItem& i : items_) {
        // Tasks compare by kind, application name and browser together, so control("Notes") does
        // not find control("Messages").
        if (i.task == task) {
            return i;
        }
    }
    return std::nullopt;
}

std::vector<SetupItem> ConnectorSetup::requiredItems() const {
    std::vector<SetupItem> out;
    for (const SetupItem& i : items_) {
        if (i.need == SetupNeed::required) {
            out.push_back(i);
        }
    }
    return out;
}

bool ConnectorSetup::isComplete() const {
    // Without a manifest nothing can be confirmed, so the setup is not complete whatever the items
    // say.
    if (!isAnswering_) {
        return false;
    }
    for (const SetupItem& i : requiredItems()) {
        if (i.status != Status::granted) {
            return false;
        }
    }
    return true;
}

bool ConnectorSetup::needsYou() const {
    for (const SetupItem& i : items_) {
        // Unknown is left out on purpose: with a single required item still unknown, both
        // needsYou() and isComplete() are false.
        if (i.need == SetupNeed::required &&
            (i.status == Status::denied || i.status == Status::notDetermined)) {
            return true;
        }
    }
    return false;
}

std::optional<PermissionKind> ConnectorSetup::onlyPrompt() const {
    // Optional items count as well, and so does the background approval: Reminders awaiting
    // approval has two items and gives none.
    if (!isAnswering_ || items_.size() != 1) {
        return std::nullopt;
    }
    const SetupItem& only = items_.front();
    // A granted item needs no prompt, and a denied one gives none either, since macOS does not ask
    // again once the person has refused.
    if (only.status != Status::notDetermined && only.status != Status::unknown) {
        return std::nullopt;
    }
    switch (only.task.kind()) {
        case SetupTask::Kind::control:
            return PermissionKind::automation;
        case SetupTask::Kind::contacts:
            return PermissionKind::contacts;
        case SetupTask::Kind::reminders:
            return PermissionKind::reminders;
        case SetupTask::Kind::photos:
            return PermissionKind::photos;
        // These tasks have no single permission prompt to offer, so they give none even when they
        // are the only item.
        case SetupTask::Kind::allowInBackground:
        case SetupTask::Kind::fullDiskAccess:
        case SetupTask::Kind::browserExtension:
        case SetupTask::Kind::folders:
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> SetupAttention::line(const std::vector<std::string>& needing) {
    if (needing.empty()) {
        return std::nullopt;
    }
    if (needing.size() == 1) {
        return needing.front() + " needs your OK";
    }
    // The names are counted as given, without removing duplicates: three entries give "3 apps need
    // your OK".
    return std::to_string(needing.size()) + " apps need your OK";
}

}  // namespace orvell

// Mixes the same three fields that equality compares, so equal tasks hash alike; a field added to
// SetupTask may be left out here without breaking that rule. Unsigned arithmetic wraps on
// overflow, which is harmless for a hash.
std::size_t std::hash<orvell::SetupTask>::operator()(const orvell::SetupTask& task) const noexcept {
    std::size_t h = std::hash<int>()(static_cast<int>(task.kind()));
    h = h * 31 + std::hash<std::string>()(task.app());
    if (const auto browser = task.browser()) {
        // The added 1 keeps a browser whose enum value is 0 from contributing nothing.
        h = h * 31 + 1 + static_cast<std::size_t>(*browser);
    }
    return h;
}
