#pragma once

// AppUpdater: the application's one contact with the update framework. Updating is on only when
// the bundle information's "OrvellUpdates" is the text "YES". Once started it mirrors whether a
// check for updates may start now, and it takes over installation: a downloaded update waits
// ("readyVersion", "2.3 (230)") and is installed at the first 30-second tick at which the
// application is quiet, or at once when the person chooses to restart to update. Logs go to
// category "updates". Main thread only (the can-check flag may change anywhere; its write is
// posted to the loop).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/MainLoop.hpp"
#include "platform/runtime/Observable.hpp"
#include "platform/updates/UpdateFramework.hpp"

namespace orvell::app {

class BundleInformation;

class AppUpdater final : public UpdaterDelegate {
public:
    static constexpr std::string_view kUpdatesKey = "OrvellUpdates";
    static constexpr std::chrono::seconds kInstallCheckInterval{30};

    // Reads isEnabled from `information`; touches nothing else. `framework` outlives it.
    AppUpdater(MainLoop& loop, UpdateFramework& framework, const BundleInformation& information);
    ~AppUpdater() override;
    AppUpdater(const AppUpdater&) = delete;
    AppUpdater& operator=(const AppUpdater&) = delete;

    static bool updatesSwitchedOn(const BundleInformation& information);

    bool isEnabled() const { return isEnabled_; }
    bool canCheckForUpdates() const { return canCheckForUpdates_.get(); }
    const std::optional<std::string>& readyVersion() const { return readyVersion_.get(); }
    [[nodiscard]] Observation observeCanCheckForUpdates(Observable<bool>::Listener listener) {
        return canCheckForUpdates_.observe(std::move(listener));
    }
    [[nodiscard]] Observation observeReadyVersion(
        Observable<std::optional<std::string>>::Listener listener) {
        return readyVersion_.observe(std::move(listener));
    }

    // Asked before an automatic installation; the model replaces it before start.
    std::function<bool()> isQuiet = [] { return true; };

    // Makes and starts the framework's controller, once, when updating is on.
    void start();
    // Runs the waiting update's installation, if one waits (the menu's restart-to-update, and
    // the install timer).
    void installReadyUpdate();
    // The menu's "Check for Updates…".
    void checkForUpdates();

    bool hasController() const { return controller_ != nullptr; }

    // UpdaterDelegate
    bool willInstallUpdateOnQuit(const UpdateItem& item,
                                 UniqueFunction<void()> installNow) override;
    void updateAborted(const std::string& description) override;
    bool supportsGentleScheduledUpdateReminders() const override { return true; }

private:
    void startInstallTimer();

    MainLoop& loop_;
    UpdateFramework& framework_;
    const bool isEnabled_;
    Observable<bool> canCheckForUpdates_{false};
    Observable<std::optional<std::string>> readyVersion_;
    std::unique_ptr<UpdaterController> controller_;
    UpdateObservation canCheckObservation_;
    UniqueFunction<void()> installNow_;
    ScopedTimer installTimer_;
    // Lets posted work reach the updater only while it exists.
    std::shared_ptr<AppUpdater*> self_;
};

}  // namespace orvell::app
