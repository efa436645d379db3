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

// Lets the person choose one folder; none when cancelled. Until the views bring a real one, it
// always answers cancel.
class FolderPicker {
public:
    struct Settings {
        std::string prompt;
        std::string message;
    };
    virtual ~FolderPicker() = default;
    virtual std::optional<std::filesystem::path> chooseFolder(const Settings& settings) = 0;
};

class CancellingFolderPicker final : public FolderPicker {
public:
    std::optional<std::filesystem::path> chooseFolder(const Settings&) override {
        return std::nullopt;
    }
};

// What the setup view models use of the system; every member outlives them.
struct SetupEnvironment {
    UserDefaults& defaults;
    const ApplicationWorkspace& applications;
    Workspace& workspace;
    Pasteboard& pasteboard;
    FolderPicker& folderPicker;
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
    void update(const std::optional<ConnectorManifest>& newManifest);
    // True when more items are granted than before.
    Task<bool> refresh();
    Task<void> requestPermission(PermissionKind kind);
    Task<void> sendFolderRequest(SharedFolderRequest request);
    Task<void> addFolder();
    void copyHelperPathAndOpenFullDiskAccess();
    void openExtensionsPage();
    static void showChromeExtension(SetupEnvironment& environment);
    static void openPreviousVersions(SetupEnvironment& environment);
    // Opens the Files connector's folder of earlier file versions.
    void openPreviousVersions() { openPreviousVersions(environment_); }

    // "OrvellBrowserConnected" followed by the kind's raw value.
    static std::string browserConnectedKey(BrowserKind kind);

private:
    ConnectorDescriptor descriptor_;
    std::shared_ptr<ConnectorClient> client_;
    HelperRegistration registration_;
    SetupEnvironment& environment_;
};

}  // namespace orvell::app
