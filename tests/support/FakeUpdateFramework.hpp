#pragma once

// FakeUpdateFramework: an update framework the test drives. It counts the controllers made and
// keeps the last one's delegate, so the test can hand it an update; the controller's start fails
// with `startError` when set; the can-check flag changes with `setCanCheck`.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/updates/UpdateFramework.hpp"

namespace orvell::testing {

class FakeUpdateFramework final : public UpdateFramework {
public:
    struct Controller final : UpdaterController {
        FakeUpdateFramework* framework;
        bool canCheck = false;
        std::vector<std::function<void()>> observers;
        int starts = 0;
        int checks = 0;

        void startUpdater() override {
            ++starts;
            if (framework->startError) {
                throw UpdateFrameworkError(*framework->startError);
            }
        }
        bool canCheckForUpdates() const override { return canCheck; }
        UpdateObservation observeCanCheckForUpdates(std::function<void()> changed) override {
            observers.push_back(changed);
            changed();
            return std::make_shared<int>(0);
        }
        void checkForUpdates() override { ++checks; }
    };

    std::optional<std::string> startError;
    int controllersMade = 0;
    Controller* controller = nullptr;  // the last one made
    UpdaterDelegate* delegate = nullptr;

    std::unique_ptr<UpdaterController> makeStandardController(UpdaterDelegate& updaterDelegate,
                                                              UpdaterDelegate&) override {
        ++controllersMade;
        auto made = std::make_unique<Controller>();
        made->framework = this;
        controller = made.get();
        delegate = &updaterDelegate;
        return made;
    }

    // Changes the flag and tells the observers, as the framework would from its own thread.
    void setCanCheck(bool value) {
        controller->canCheck = value;
        for (auto& observer : controller->observers) {
            observer();
        }
    }
};

}  // namespace orvell::testing
