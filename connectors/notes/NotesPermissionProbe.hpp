#pragma once

// Whether this process may automate the Notes app, and making the system ask the person. The
// answer comes from the ScriptHost that runs the Notes scripts (the stand-in app on this system).
// requestAutomation first starts Notes, hidden and in the background, when it is installed but
// not running, and waits up to 15 seconds for it to have started.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>

#include "kit/protocol/connector/ConnectorManifest.hpp"
#include "platform/scripting/ScriptHost.hpp"

namespace orvell::notes {

// What requestAutomation and the diagnostics ask of the desktop about an application.
class NotesWorkspace {
public:
    virtual ~NotesWorkspace() = default;
    virtual bool isInstalled(std::string_view bundleIdentifier) = 0;
    virtual bool isRunning(std::string_view bundleIdentifier) = 0;
    // Opens the application without bringing it to the front, hidden; `completion` runs once
    // when the open has finished, whether or not it worked, on any thread.
    virtual void openHidden(std::string_view bundleIdentifier,
                            std::function<void()> completion) = 0;
};

// A one-shot signal: set once, waited for with a time limit.
class OpenSignal {
public:
    void signal();
    // True when the signal came within `limit`.
    bool waitFor(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool signalled_ = false;
};

struct NotesPermissionProbe {
    // How long requestAutomation waits for Notes to start.
    static constexpr std::chrono::milliseconds openWait{15'000};
    // Waits for the open's signal; tests give one that does not sleep.
    using Wait = std::function<void(OpenSignal&, std::chrono::milliseconds limit)>;

    // Never shows anything to the person when `ask` is false.
    static PermissionStatus automation(ScriptHost& host, bool ask);
    static PermissionStatus requestAutomation(ScriptHost& host, NotesWorkspace& workspace,
                                              const Wait& wait = {});
};

}  // namespace orvell::notes
