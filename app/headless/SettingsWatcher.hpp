#pragma once
// SettingsWatcher: the person's edits of defaults.json and permissions.json take effect while
// the application runs. It watches their folder and, once a file has been quiet for kQuiet after
// a change:
//  - defaults.json: reads it again and sets each connector's wanted and set-up choices from it
//    (nothing is written back), then tells `choicesChanged`; the folders listed under
//    "SharedFolders" are shared through the Files agent once it answers, each once per run;
//  - permissions.json: tells `permissionsChanged` (the agents read it; the model asks them
//    again).
// A file that doesn't read keeps the last good settings and logs one line naming it.
// Main loop only.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/headless/ConnectorWaits.hpp"
#include "app/model/ConnectorSlot.hpp"
#include "platform/files/FileEventSource.hpp"
#include "platform/logging/Logger.hpp"
#include "platform/runtime/Task.hpp"

namespace orvell {
class UserDefaults;
}

namespace orvell::app {

class SettingsWatcher {
public:
    static constexpr std::chrono::milliseconds kQuiet{200};

    struct Hooks {
        std::function<void()> choicesChanged;
        std::function<void()> permissionsChanged;
        // A line for the person ("Files shared ~/Documents").
        std::function<void(const std::string&)> say;
    };

    // Everything given outlives the watcher; `files.defaults` is `defaults`' file.
    SettingsWatcher(MainLoop& loop, FileEventSource& events, UserDefaults& defaults,
                    SettingsFiles files, std::vector<std::shared_ptr<ConnectorSlot>> slots,
                    std::filesystem::path home, Logger log, Hooks hooks);
    SettingsWatcher(const SettingsWatcher&) = delete;
    SettingsWatcher& operator=(const SettingsWatcher&) = delete;

    // Starts watching (making the settings folder when it is missing) and shares the listed
    // folders once the Files agent answers.
    void start();

    // The folders listed under "SharedFolders", "~/" read as `home`; texts that are no absolute
    // path are left out.
    static std::vector<std::filesystem::path> foldersToShare(const UserDefaults& defaults,
                                                             const std::filesystem::path& home);

private:
    void changed(const FileEvent& event);
    void settle();
    void reloadDefaults();
    void checkPermissions();
    void shareFolders();
    Task<void> share(std::shared_ptr<ConnectorSlot> files, std::filesystem::path folder);

    MainLoop& loop_;
    FileEventSource& events_;
    UserDefaults& defaults_;
    SettingsFiles files_;
    std::vector<std::shared_ptr<ConnectorSlot>> slots_;
    std::filesystem::path home_;
    Logger log_;
    Hooks hooks_;
    std::unique_ptr<FileWatch> watch_;
    ScopedTimer quiet_;
    bool defaultsChanged_ = false;
    bool permissionsChanged_ = false;
    // Folders asked for (or being asked for) in this run.
    std::set<std::filesystem::path> shared_;
    std::vector<Observation> observations_;
    TaskScope tasks_;
};

}  // namespace orvell::app
