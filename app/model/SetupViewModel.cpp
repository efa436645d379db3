/*
 * Keeps one connector's setup checklist up to date and carries out the actions its steps offer.
 * The checklist is computed from observed inputs (helper status, manifest, default browser) and a
 * stored flag, and listeners hear of it through told_. Fresh values arrive through refresh, which
 * registers the helper, fetches the manifest and passes it to update; permission requests and
 * folder changes end in a refresh too. The remaining actions open settings panes, folders or a
 * browser, some after putting a text on the pasteboard.
 */
#include "app/model/SetupViewModel.hpp"

#include <system_error>

#include "kit/protocol/json/JsonEnum.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/files/UserDefaults.hpp"

namespace orvell::app {

namespace {

// refresh compares this number from before and after to see whether a permission was gained.
std::size_t grantedCount(const ConnectorSetup& setup) {
    std::size_t count = 0;
    for (const SetupItem& item : setup.items()) {
        if (item.status == PermissionStatus::granted) {
            ++count;
        }
    }
    return count;
}

}  // namespace

// told_ starts from setup(), which reads the descriptor, the environment and the inputs, so those
// members must be initialised before it. The listeners capture this, so the model must stay at its
// address while they are registered.
SetupViewModel::SetupViewModel(ConnectorDescriptor descriptor,
                               std::shared_ptr<ConnectorClient> client,
                               HelperRegistration registration, SetupEnvironment& environment)
    : descriptor_(std::move(descriptor)),
      client_(std::move(client)),
      registration_(std::move(registration)),
      environment_(environment),
      told_(setup()) {
    inputs_.push_back(helperStatus.observe([this](const HelperStatus&) { settle(); }));
    inputs_.push_back(
        manifest.observe([this](const std::optional<ConnectorManifest>&) { settle(); }));
    inputs_.push_back(
        defaultBrowser.observe([this](const std::optional<DefaultBrowser>&) { settle(); }));
}

// One flag per browser: update writes it under this key and setup reads it back.
std::string SetupViewModel::browserConnectedKey(BrowserKind kind) {
    return std::string(browserConnectedKeyPrefix) + std::string(rawValue(kind));
}

ConnectorSetup SetupViewModel::setup() const {
    // Safari stands in while no default browser is known.
    const BrowserKind browser =
        defaultBrowser.get() ? defaultBrowser.get()->kind : BrowserKind::safari;
    const bool connectedBefore =
        environment_.defaults.boolean(browserConnectedKey(browser)).value_or(false);
    return ConnectorSetup(descriptor_.id, manifest.get(),
                          helperStatus.get().kind() == HelperStatus::Kind::requiresApproval,
                          browser, connectedBefore);
}

Observation SetupViewModel::observeSetup(std::function<void()> listener) {
    return told_.observe([listener = std::move(listener)](const ConnectorSetup&) { listener(); });
}

// Silent while update is changing several inputs, so listeners are not handed a checklist made of
// old and new values.
void SetupViewModel::settle() {
    if (!updating_) {
        told_.set(setup());
    }
}

void SetupViewModel::update(const std::optional<ConnectorManifest>& newManifest) {
    // The inputs change one after the other; the checklist is compared once, at the end.
    struct Updating {
        // The destructor lowers the flag even when a listener throws; left raised, it would
        // silence settle for good.
        bool& flag;
        explicit Updating(bool& f) : flag(f) { flag = true; }
        ~Updating() { flag = false; }
    };
    // Held in an optional so that it can end before the function does, ahead of the browser's
    // change.
    std::optional<Updating> updating(std::in_place, updating_);
    helperStatus.set(registration_.status());
    // Other connectors do not look the browser up and simply set the value they already had.
    std::optional<DefaultBrowser> browser = defaultBrowser.get();
    if (descriptor_.id == ConnectorID::browser) {
        browser = DefaultBrowser::current(environment_.applications);
        if (newManifest) {
            for (const ConnectorPermission& permission : newManifest->permissions) {
                // A granted extension permission names its browser in the target. That browser's
                // flag is stored as true and not cleared here, so setup still knows of the earlier
                // connection when a later manifest lacks the grant. This comes before the
                // checklist is computed, which reads the flag.
                if (permission.kind != PermissionKind::browserExtension ||
                    permission.status != PermissionStatus::granted || !permission.target) {
                    continue;
                }
                for (BrowserKind kind : allCases<BrowserKind>()) {
                    if (*permission.target == bundleIdentifier(kind)) {
                        environment_.defaults.set(browserConnectedKey(kind), JSONValue(true));
                        break;
                    }
                }
            }
        }
    }
    manifest.set(newManifest);
    updating.reset();
    // The browser last: whoever hears of it reads every other input already updated.
    defaultBrowser.set(std::move(browser));
    // Covers the inputs changed under the flag even if setting the browser called no listener.
    settle();
}

// Answers whether more items are granted than before. Registration comes first, so both the
// manifest request and the status read in update follow it. The model must outlive the awaits, as
// the coroutine goes on using its members.
Task<bool> SetupViewModel::refresh() {
    const std::size_t before = grantedCount(setup());
    registration_.registerHelper();
    const std::optional<ConnectorManifest> fetched = co_await client_->manifest();
    update(fetched);
    if (onChange) {
        onChange();
    }
    // Only the totals count: one permission gained and another lost, 2 before and 2 after, answers
    // false.
    co_return grantedCount(setup()) > before;
}

// isAsking covers the request alone and is lowered before the refresh, which runs whatever came of
// the request.
Task<void> SetupViewModel::requestPermission(PermissionKind kind) {
    isAsking.set(true);
    co_await client_->requestPermission(kind);
    isAsking.set(false);
    co_await refresh();
    if (descriptor_.id == ConnectorID::files) {
        // Named, not a temporary: g++ 12 destroys a temporary argument of a co_await twice.
        SharedFolderRequest list;
        co_await sendFolderRequest(std::move(list));
    }
}

Task<void> SetupViewModel::sendFolderRequest(SharedFolderRequest request) {
    if (descriptor_.id != ConnectorID::files) {
        co_return;
    }
    // A list request is quiet: it does not raise isAsking, reports no missing answer and skips the
    // refresh. Other actions refresh even when no reply came.
    const bool isList = request.action == SharedFolderAction::list;
    isAsking.set(!isList);
    const std::optional<SharedFolderReply> reply = co_await client_->shareFolders(request);
    isAsking.set(false);
    if (reply) {
        folders.set(reply->folders);
        folderError.set(reply->error);
        if (isList) {
            co_return;
        }
    } else {
        // An unanswered list leaves the folders and the error shown so far as they were.
        if (isList) {
            co_return;
        }
        folderError.set(descriptor_.helperName +
                        " didn't answer. If this stays, quit Orvell and open it again.");
    }
    co_await refresh();
}

Task<void> SetupViewModel::addFolder() {
    const FolderPicker::Settings settings{
        "Share", "Choose a folder AI apps may use. You still pick which AI apps see it."};
    // The settings and the task are locals of the coroutine, so both last until the choice is
    // made.
    Task<std::optional<std::filesystem::path>> choosing =
        environment_.folderPicker.chooseFolder(settings);
    const std::optional<std::filesystem::path> chosen = co_await std::move(choosing);
    // A cancelled choice, or an empty path, sends nothing.
    if (!chosen || chosen->empty()) {
        co_return;
    }
    SharedFolderRequest request;
    request.action = SharedFolderAction::add;
    request.path = chosen->string();
    co_await sendFolderRequest(std::move(request));
}

void SetupViewModel::openFullDiskAccess() {
    environment_.pasteboard.clear();
    // The helper's path goes onto the pasteboard before the pane opens, ready to be pasted there.
    environment_.pasteboard.setText(registration_.helperURL(environment_.programFolder).string());
    openPrivacyPane(PermissionKind::fullDiskAccess);
}

bool SetupViewModel::openPrivacyPane(PermissionKind kind) {
    if (kind == PermissionKind::browserExtension) {
        return false;  // an extension is allowed in its browser, not in the system's settings
    }
    return environment_.systemSettings.openPrivacyPane(kind);
}

bool SetupViewModel::openLoginItems() {
    return environment_.systemSettings.openLoginItems();
}

bool SetupViewModel::openSafariExtensionSettings() {
    return environment_.systemSettings.openBrowserExtensionSettings(
        OrvellIdentity::safariExtensionBundleIdentifier);
}

void SetupViewModel::openExtensionsPage() {
    environment_.pasteboard.clear();
    environment_.pasteboard.setText(std::string(extensionsPage));
    // With no known default browser only the pasteboard changes.
    if (const auto& browser = defaultBrowser.get()) {
        environment_.workspace.openApplication(browser->bundleIdentifier);
    }
}

// Puts a fresh copy of the extension folder under Application Support and reveals it; without a
// resources folder it does nothing.
void SetupViewModel::showChromeExtension(SetupEnvironment& environment) {
    if (!environment.resourcesFolder) {
        return;
    }
    const std::filesystem::path source = *environment.resourcesFolder / "Orvell for Chrome";
    const std::filesystem::path destination =
        environment.applicationSupport / "Orvell" / "Orvell for Chrome";
    std::error_code ignored;
    std::filesystem::create_directories(destination.parent_path(), ignored);
    // The old copy has to go first: copying without an overwrite option reports an error on files
    // that already exist. Failures here are ignored because the copy's own result decides what is
    // revealed.
    std::filesystem::remove_all(destination, ignored);
    std::error_code copyError;
    std::filesystem::copy(
        source, destination,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
        copyError);
    if (!copyError && std::filesystem::exists(source)) {
        environment.workspace.reveal(destination);
    } else {
        // When the copy failed, the bundled folder is revealed in its place.
        environment.workspace.reveal(source);
    }
}

void SetupViewModel::openPreviousVersions(SetupEnvironment& environment) {
    const std::filesystem::path folder =
        environment.applicationSupport / "Orvell Files" / "Previous Versions";
    std::error_code ignored;
    // Created on demand so there is a folder to open before a previous version exists; opening is
    // tried even if this fails.
    std::filesystem::create_directories(folder, ignored);
    environment.workspace.openFolder(folder);
}

}  // namespace orvell::app
