#pragma once

// SupervisedLoginItems: this computer's login items, run by the application itself. The
// registered set lives in a file ($XDG_CONFIG_HOME/Orvell/login-items.json, written atomically),
// so a registration outlives the application as a login item does. An agent's program is the
// one its descriptor names, in the application's own program folder ("OrvellMessages" for
// "com.quillon.Orvell.Mac.Messages.plist"): registered and present is enabled, a missing program
// is not found, and nothing here ever needs the person's approval.
//
// A registered agent runs as a child of the application: started by absolute path with an
// argument vector (no shell), standard input from /dev/null, in a process group of its own.
// When it exits it is started again after 1, 2, 4 ... seconds (at most 60); a run of 60 seconds
// or more brings the wait back to 1 second. Stopping signals only the process started here, by
// its id: SIGTERM, then SIGKILL after 5 seconds. Exits are noticed on the I/O thread and
// handled on the loop; timers run on the loop's clock.
//
// `startRegistered` is the application's start (every agent of the set that is not running is
// started); `stopAll`, also run by the destructor, is its quit.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loginitems/LoginItems.hpp"
#include "platform/runtime/MainLoop.hpp"

namespace orvell {

class SupervisedLoginItems final : public LoginItems {
public:
    static constexpr std::chrono::seconds kFirstRetryDelay{1};
    static constexpr std::chrono::seconds kLongestRetryDelay{60};
    // A run at least this long counts as healthy: the next retry waits kFirstRetryDelay again.
    static constexpr std::chrono::seconds kHealthyRun{60};
    // How long a stopped agent has after SIGTERM before SIGKILL.
    static constexpr std::chrono::seconds kStopGrace{5};

    // `programFolder` holds the agents' programs (the application passes its own folder).
    SupervisedLoginItems(MainLoop& loop, std::filesystem::path programFolder,
                         std::filesystem::path registryFile = standardRegistryLocation());
    // Stops every agent started here (stopAll).
    ~SupervisedLoginItems() override;
    SupervisedLoginItems(const SupervisedLoginItems&) = delete;
    SupervisedLoginItems& operator=(const SupervisedLoginItems&) = delete;

    static std::filesystem::path standardRegistryLocation();

    LoginItemStatus status(std::string_view plistName) const override;
    void registerItem(std::string_view plistName) override;
    void unregisterItem(std::string_view plistName) override;
    Task<void> restart(std::string plistName) override;

    // Starts every registered agent whose program is present and that does not run yet.
    void startRegistered();
    // Stops every agent started here and waits for them (at most kStopGrace, then SIGKILL);
    // blocks the calling thread. Nothing restarts afterwards, until startRegistered.
    void stopAll();

    // The program an agent runs, or none for a name no connector has.
    std::optional<std::filesystem::path> programFor(std::string_view plistName) const;
    // The process id of the agent's running child, or none.
    std::optional<pid_t> runningProcess(std::string_view plistName) const;
    // The registered set, in name order.
    std::vector<std::string> registeredNames() const;

private:
    struct Agent;
    struct ExitLink;

    Agent& agent(const std::string& plistName);
    bool isRegistered(std::string_view plistName) const;
    void saveRegistry(const std::vector<std::string>& names);
    // Starts the agent's program; throws LoginItemError when it can't be started.
    void launch(Agent& agent);
    // Launches, and on failure retries after the agent's next delay.
    void launchOrRetry(Agent& agent);
    void scheduleRetry(Agent& agent);
    void beginStop(Agent& agent);
    void processExited(const std::string& plistName, std::uint64_t generation);

    MainLoop& loop_;
    const std::filesystem::path programFolder_;
    const std::filesystem::path registryFile_;
    std::vector<std::string> registered_;
    std::map<std::string, std::unique_ptr<Agent>, std::less<>> agents_;
    std::shared_ptr<ExitLink> link_;
    bool quitting_ = false;
};

}  // namespace orvell
