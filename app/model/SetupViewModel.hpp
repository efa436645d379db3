#pragma once

// SetupViewModel: the setup state of one connector on this computer (its agent's login item,
// its last manifest, the default browser, the Files connector's shared folders), the checklist
// computed from it, and the person's setup actions. Main loop only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/ConnectorClient.hpp"
#include "app/model/HelperRegistration.hpp"
#include "kit/protocol/setup/DefaultBrowser.hpp"
#include "kit/protocol/setup/SetupChecklist.hpp"
#include "platform/runtime/Observable.hpp"
#include "platform/runtime/Task.hpp"
#include "platform/settings/SystemSettings.hpp"
#include "platform/workspace/Workspace.hpp"

namespace orvell {
class UserDefaults;
}

namespace orvell::app {

// The general pasteboard. Until the views bring the desktop's, it keeps its text in memory.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    virtual void clear() = 0;
    virtual void setText(std::string text) = 0;
    virtual std::optional<std::string> text() const = 0;
};

class MemoryPasteboard final : public Pasteboard {
public:
    void clear() override { text_.reset(); }
    void setText(std::string text) override { text_ = std::move(text); }
    std::optional<std::string> text() const override { return text_; }

private:
    std::optional<std::string> text_;
};

// Lets the person choose one folder; none when cancelled. The task ends when the person has
// chosen, never blocking the main loop while the picker is open; `settings` outlive it. A task
// that is cancelled while the picker is open is forgotten: the picker's answer touches nothing.
class FolderPicker {
public:
    struct Settings {
        std::string prompt;
        std::string message;
    };
    virtual ~FolderPicker() = default;
    virtual Task<std::optional<std::filesystem::path>> chooseFolder(const Settings& settings) = 0;
};

// Answers cancel at once: the picker of a program without windows.
class CancellingFolderPicker final : public FolderPicker {
public:
    Task<std::optional<std::filesystem::path>> chooseFolder(const Settings&) override {
        co_return std::nullopt;
    }
};

// What the setup view models use of the system; every member outlives them.
struct SetupEnvironment {
    UserDefaults& defaults;
    const ApplicationWorkspace& applications;
    Workspace& workspace;
    Pasteboard& pasteboard;
    FolderPicker& folderPicker;
    SystemSettings& systemSettings;
    // The folder of resources beside the programs ("resources/"); none when there is none.
    std::optional<std::filesystem::path> resourcesFolder;
    // The person's Application Support folder.
    std::filesystem::path applicationSupport;
    // The folder of the application's programs, where the agents' programs are.
    std::filesystem::path programFolder;
};

class SetupViewModel {
public:
    static constexpr std::string_view fullDiskAccessSettings =
        "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles";
    static constexpr std::string_view automationSettings =
        "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_"
        "Automation";
    static constexpr std::string_view contactsSettings =
        "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Contacts";
    static constexpr std::string_view remindersSettings =
        "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_"
        "Reminders";
    static constexpr std::string_view photosSettings =
        "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Photos";
    static constexpr std::string_view filesAndFoldersSettings =
        "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_"
        "FilesAndFolders";
    static constexpr std::string_view browserConnectedKeyPrefix = "OrvellBrowserConnected";
    static constexpr std::string_view extensionsPage = "chrome://extensions";

    SetupViewModel(ConnectorDescriptor descriptor, std::shared_ptr<ConnectorClient> client,
                   HelperRegistration registration, SetupEnvironment& environment);

    const ConnectorDescriptor& descriptor() const { return descriptor_; }
    const std::shared_ptr<ConnectorClient>& client() const { return client_; }
    const HelperRegistration& registration() const { return registration_; }

    Observable<HelperStatus> helperStatus{HelperStatus::notRegistered()};
    Observable<std::optional<ConnectorManifest>> manifest;
    Observable<bool> isAsking{false};
    Observable<std::optional<DefaultBrowser>> defaultBrowser;
    Observable<std::vector<SharedFolderInfo>> folders;
    Observable<std::optional<std::string>> folderError;
    // Called after each refresh; the model installs it.
    std::function<void()> onChange = [] {};

    // The checklist, built anew from the current state.
    ConnectorSetup setup() const;
    // Calls `listener` once each time the checklist changes: after a change of the helper status,
    // the manifest or the default browser, and once at the end of `update` for everything it
    // changed together (the browser-connected defaults among them).
    [[nodiscard]] Observation observeSetup(std::function<void()> listener);
    // Applies what the agent and the system report now: the helper status, the default browser
    // (Browser connector; its extensions that connected are remembered) and `newManifest`.
    void update(const std::optional<ConnectorManifest>& newManifest);
    // True when more items are granted than before.
    Task<bool> refresh();
    Task<void> requestPermission(PermissionKind kind);
    Task<void> sendFolderRequest(SharedFolderRequest request);
    // The folder picker, then an add request with the chosen folder's path; nothing when the
    // person cancels.
    Task<void> addFolder();
    // Copies the agent program's path, then opens the privacy setting of full disk access.
    void openFullDiskAccess();
    // The desktop's privacy setting for one permission (none for browser extensions); whether
    // anything opened.
    bool openPrivacyPane(PermissionKind kind);
    // The desktop's list of programs that start at login.
    bool openLoginItems();
    // The settings of the Safari extension.
    bool openSafariExtensionSettings();
    void openExtensionsPage();
    static void showChromeExtension(SetupEnvironment& environment);
    static void openPreviousVersions(SetupEnvironment& environment);
    // Opens the Files connector's folder of earlier file versions.
    void openPreviousVersions() { openPreviousVersions(environment_); }

    // "OrvellBrowserConnected" followed by the kind's raw value.
    static std::string browserConnectedKey(BrowserKind kind);

private:
    // Compares the checklist with the last one told and tells of a difference.
    void settle();

    ConnectorDescriptor descriptor_;
    std::shared_ptr<ConnectorClient> client_;
    HelperRegistration registration_;
    SetupEnvironment& environment_;
    bool updating_ = false;
    Observable<ConnectorSetup> told_;
    std::vector<Observation> inputs_;
};

}  // namespace orvell::app
