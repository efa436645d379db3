/*
 * Passes signals between the update framework and the application's observable values. start()
 * makes the controller, and the framework's callbacks then fill readyVersion_ and installNow_. The
 * repeating timer and an explicit request both end in installReadyUpdate(), which takes the
 * waiting action out and runs it. While updating is off no controller exists, so checkForUpdates()
 * does nothing.
 */
#include "app/model/AppUpdater.hpp"

#include <utility>

#include "app/model/BundleInformation.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/logging/Logger.hpp"

namespace orvell::app {

namespace {

const Logger& updatesLog() {
    static const Logger logger(std::string(OrvellIdentity::appBundleIdentifier), "updates");
    return logger;
}

}  // namespace

AppUpdater::AppUpdater(MainLoop& loop, UpdateFramework& framework,
                       const BundleInformation& information)
    : loop_(loop),
      framework_(framework),
      isEnabled_(updatesSwitchedOn(information)),
      self_(std::make_shared<AppUpdater*>(this)) {}

// The pointer is cleared before the observation ends, so a posted write that can still lock self_
// finds null and leaves the updater alone.
AppUpdater::~AppUpdater() {
    *self_ = nullptr;
    canCheckObservation_.reset();
}

bool AppUpdater::updatesSwitchedOn(const BundleInformation& information) {
    return information.string(kUpdatesKey) == std::optional<std::string>("YES");
}

void AppUpdater::start() {
    // The controller is kept even when startUpdater() throws, so a later call returns here as
    // well.
    if (!isEnabled_ || controller_) {
        return;
    }
    controller_ = framework_.makeStandardController(*this, *this);
    UpdaterController* controller = controller_.get();
    std::weak_ptr<AppUpdater*> weak = self_;
    MainLoop* loop = &loop_;
    // Observed before startUpdater(), so a change of the flag during the start isn't missed.
    canCheckObservation_ = controller_->observeCanCheckForUpdates([weak, controller, loop] {
        // Runs wherever the flag changed; the write waits for the main loop.
        if (weak.expired()) {
            return;
        }
        const bool flag = controller->canCheckForUpdates();
        loop->post([weak, flag] {
            if (auto self = weak.lock(); self && *self != nullptr) {
                (*self)->canCheckForUpdates_.set(flag);
            }
        });
    });
    try {
        controller_->startUpdater();
    } catch (const std::exception& error) {
        updatesLog().error("The update framework didn't start: %{public}s", error.what());
    }
}

void AppUpdater::checkForUpdates() {
    if (controller_) {
        controller_->checkForUpdates();
    }
}

bool AppUpdater::willInstallUpdateOnQuit(const UpdateItem& item,
                                         UniqueFunction<void()> installNow) {
    readyVersion_.set(item.displayVersion + " (" + item.buildVersion + ")");
    // A later download replaces both the version and the action of an earlier one.
    installNow_ = std::move(installNow);
    updatesLog().info("Downloaded %{public}s; installing when quiet", *readyVersion_.get());
    startInstallTimer();
    return true;
}

void AppUpdater::updateAborted(const std::string& description) {
    updatesLog().error("Update stopped: %{public}s", description);
}

void AppUpdater::installReadyUpdate() {
    // Also stops the tick that startInstallTimer() has just armed when the call comes from the
    // timer.
    installTimer_.cancel();
    if (!installNow_) {
        return;
    }
    // Emptied before it runs, so a second call, even from within the action, finds nothing to
    // install.
    UniqueFunction<void()> action = std::exchange(installNow_, nullptr);
    updatesLog().info("Installing %{public}s", readyVersion_.get().value_or("the update"));
    action();
}

void AppUpdater::startInstallTimer() {
    installTimer_ = loop_.after(kInstallCheckInterval, [this] {
        // Cancelled with the updater, so `this` is alive here. Armed again first: the check
        // repeats every interval until it installs.
        startInstallTimer();
        // An empty isQuiet counts as quiet.
        if (!isQuiet || isQuiet()) {
            installReadyUpdate();
        }
    });
}

}  // namespace orvell::app
