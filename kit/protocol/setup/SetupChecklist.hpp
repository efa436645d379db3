#pragma once

// The setup checklist of one connector: what the person still has to do on the Mac before the
// connector can serve (approve the agents, grant permissions, install a browser extension, share
// folders), computed from what the application knows. Nothing is stored and nothing is asked of
// the system here.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/connector/BrowserKind.hpp"
#include "kit/protocol/connector/ConnectorManifest.hpp"

namespace orvell {

// One thing the person may have to do.
class SetupTask {
public:
    enum class Kind {
        allowInBackground,  // approve the agents to run in the background
        fullDiskAccess,
        control,  // allow automation of the application named by `app`
        contacts,
        reminders,
        photos,
        browserExtension,  // install and connect the extension of `browser`
        folders,           // share folders
    };

    static SetupTask allowInBackground() { return SetupTask(Kind::allowInBackground); }
    static SetupTask fullDiskAccess() { return SetupTask(Kind::fullDiskAccess); }
    static SetupTask control(std::string app);
    static SetupTask contacts() { return SetupTask(Kind::contacts); }
    static SetupTask reminders() { return SetupTask(Kind::reminders); }
    static SetupTask photos() { return SetupTask(Kind::photos); }
    static SetupTask browserExtension(BrowserKind browser);
    static SetupTask folders() { return SetupTask(Kind::folders); }

    Kind kind() const { return kind_; }
    // The application's display name for `control`; empty otherwise.
    const std::string& app() const { return app_; }
    // The browser for `browserExtension`; none otherwise.
    std::optional<BrowserKind> browser() const { return browser_; }

    bool operator==(const SetupTask&) const = default;

private:
    explicit SetupTask(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string app_;
    std::optional<BrowserKind> browser_;
};

enum class SetupNeed { required, optional };

// One line of the checklist; its identity is its task.
struct SetupItem {
    SetupTask task;
    PermissionStatus status = PermissionStatus::unknown;
    SetupNeed need = SetupNeed::required;

    const SetupTask& id() const { return task; }
    bool isDone() const { return status == PermissionStatus::granted; }

    bool operator==(const SetupItem&) const = default;
};

class ConnectorSetup {
public:
    // The Messages checklist always lists the control of the Messages app as required.
    static constexpr bool messagesRequiresSending = true;

    // `manifest` is the one the connector's agent last reported, none while it has not answered;
    // `defaultBrowser` is safari when no default browser is known; `browserConnectedBefore` says
    // whether an extension of the default browser has connected at some earlier time.
    ConnectorSetup(ConnectorID connector, const std::optional<ConnectorManifest>& manifest,
                   bool helperNeedsApproval, BrowserKind defaultBrowser,
                   bool browserConnectedBefore);

    ConnectorID connector() const { return connector_; }
    const std::vector<SetupItem>& items() const { return items_; }
    // The connector's agent has answered with its manifest.
    bool isAnswering() const { return isAnswering_; }
    // Browser connector only: the extension of the browser that is not the default is connected.
    bool otherBrowserConnected() const { return otherBrowserConnected_; }

    // The first item with that task, or none.
    std::optional<SetupItem> item(const SetupTask& task) const;
    std::vector<SetupItem> requiredItems() const;
    // The agent answers and every required item is granted.
    bool isComplete() const;
    // Some required item is denied or not determined.
    bool needsYou() const;
    // The one system prompt that would finish the setup, when there is exactly one.
    std::optional<PermissionKind> onlyPrompt() const;

    bool operator==(const ConnectorSetup&) const = default;

private:
    ConnectorID connector_;
    std::vector<SetupItem> items_;
    bool isAnswering_ = false;
    bool otherBrowserConnected_ = false;
};

namespace SetupAttention {

// The menu's line for the connectors that need the person: none for no names, "<name> needs
// your OK" for one, "<count> apps need your OK" for more.
std::optional<std::string> line(const std::vector<std::string>& needing);

}  // namespace SetupAttention

}  // namespace orvell

template <>
struct std::hash<orvell::SetupTask> {
    std::size_t operator()(const orvell::SetupTask& task) const noexcept;
};
