/*
 * Supplies an updater controller for builds with no update framework: starting it throws, while
 * asking for a check is refused quietly.
 */
#include "platform/updates/UpdateFramework.hpp"

namespace orvell {

namespace {

class MissingController final : public UpdaterController {
public:
    void startUpdater() override { throw UpdateFrameworkError(NoUpdateFramework::kMissing); }
    bool canCheckForUpdates() const override { return false; }
    UpdateObservation observeCanCheckForUpdates(std::function<void()> changed) override {
        // Runs before this function returns, so the callback must not rely on the returned
        // observation; availability stays false, so no later call follows.
        changed();
        return nullptr;
    }
    void checkForUpdates() override {}
};

}  // namespace

std::unique_ptr<UpdaterController> NoUpdateFramework::makeStandardController(UpdaterDelegate&,
                                                                             UpdaterDelegate&) {
    // Neither delegate is stored or called, so the controller does not depend on their lifetimes.
    return std::make_unique<MissingController>();
}

}  // namespace orvell
