#pragma once

// A home folder for the Files connector's tests inside a TemporaryFolder, with the data and
// configuration homes pointed into it, so that nothing touches the real home; and a folder shared
// with one app, "app", that may read it.

#include <filesystem>
#include <string>

#include "connectors/files/FilesConnector.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::files::testing {

class FilesTestHome {
public:
    // home: <temp>/home with Documents and Desktop; data home <temp>/home/Data, configuration
    // home <temp>/home/Conf (inside the home folder, where the checks on Orvell's own folders
    // matter most).
    FilesTestHome()
        : home_(std::filesystem::canonical(temp_.path()) / "home"),
          data_("XDG_DATA_HOME", (home_ / "Data").string()),
          config_("XDG_CONFIG_HOME", (home_ / "Conf").string()) {
        std::filesystem::create_directories(home_ / "Documents");
        std::filesystem::create_directories(home_ / "Desktop");
    }

    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& temp() const { return temp_.path(); }
    std::filesystem::path stateFile() const {
        return home_ / "Data" / "Orvell Files" / "connector-state.json";
    }

    // Creates home/relative (and its parents) and answers it.
    std::filesystem::path folder(const std::filesystem::path& relative) const {
        std::filesystem::create_directories(home_ / relative);
        return home_ / relative;
    }

private:
    orvell::testing::TemporaryFolder temp_;
    std::filesystem::path home_;
    orvell::testing::ScopedEnvironment data_;
    orvell::testing::ScopedEnvironment config_;
};

// Shares `folder` (named after its last component) and lets the app "app" read it; answers its
// folder id.
inline std::string shareForReading(FilesConnector& connector, const std::filesystem::path& folder) {
    connector.localSettings({SharedFolderAction::add, std::nullopt, std::nullopt, folder.native()});
    std::string folderId;
    for (const SharedFolderRecord& record : connector.store().state().folders) {
        if (record.name == folder.filename().string()) {
            folderId = record.folderId;
        }
    }
    connector.setPolicies(decodeJson<ConnectorPoliciesFrame<FilesRules>>(
        R"({"connector":"files","agents":[{"agentId":"app","name":"App","access":"READ",)"
        R"("rules":{"folderIds":[")" +
        folderId + R"("]}}]})"));
    return folderId;
}

}  // namespace orvell::files::testing
