#pragma once

// UpdateFramework: the application-update framework as the updater uses it: a standard updater
// controller whose updater is started once, whose can-check flag may be observed, and which
// checks for updates when asked; and the three answers the framework asks of its delegate.
//
// This computer has no such framework: `NoUpdateFramework` makes controllers whose start fails
// with "No update framework is installed on this computer". Tests use a fake.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/runtime/UniqueFunction.hpp"

namespace orvell {

class UpdateFrameworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A downloaded update, as the framework describes it.
struct UpdateItem {
    std::string displayVersion;  // "2.3"
    std::string buildVersion;    // "230"
};

// The framework's questions; asked on the main thread.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // An update will be installed when the application quits; `installNow` installs it at once
    // and relaunches. True: the delegate takes over the moment of installation.
    virtual bool willInstallUpdateOnQuit(const UpdateItem& item,
                                         UniqueFunction<void()> installNow) = 0;
    // The update stopped; `description` says why.
    virtual void updateAborted(const std::string& description) = 0;
    // Whether gentle reminders of scheduled update checks are supported.
    virtual bool supportsGentleScheduledUpdateReminders() const = 0;
};

// Keeps an observation alive; dropping it ends the observation.
using UpdateObservation = std::shared_ptr<void>;

class UpdaterController {
public:
    virtual ~UpdaterController() = default;
    // Starts the updater; throws UpdateFrameworkError when it can't.
    virtual void startUpdater() = 0;
    // Whether a check for updates may start now. Safe from any thread.
    virtual bool canCheckForUpdates() const = 0;
    // Calls `changed` now and at every change of the can-check flag, on any thread.
    virtual UpdateObservation observeCanCheckForUpdates(std::function<void()> changed) = 0;
    // Checks for updates with the framework's own interface.
    virtual void checkForUpdates() = 0;
};

class UpdateFramework {
public:
    virtual ~UpdateFramework() = default;
    // A standard controller, its updater not yet started. The delegates outlive it.
    virtual std::unique_ptr<UpdaterController> makeStandardController(
        UpdaterDelegate& updaterDelegate, UpdaterDelegate& userDriverDelegate) = 0;
};

class NoUpdateFramework final : public UpdateFramework {
public:
    static constexpr const char* kMissing = "No update framework is installed on this computer";

    std::unique_ptr<UpdaterController> makeStandardController(UpdaterDelegate&,
                                                              UpdaterDelegate&) override;
};

}  // namespace orvell
