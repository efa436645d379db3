/*
 * Runs the connector's diagnostics against a temporary home and checks the verdicts and wording
 * they give. The fixture wires a fake search engine and a probe that grants everything into a real
 * FilesConnector. A test writes folder records straight into the store with setFolders, then calls
 * run, which turns the checks into a map and keeps their sequence in a separate list. Engine,
 * store and disk last for the whole test, so a second run sees what the test changed after the
 * first.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "connectors/files/FilesBackups.hpp"
#include "connectors/files/FilesConnector.hpp"
#include "connectors/files/FilesDiagnostics.hpp"
#include "tests/connectors/files/FilesTesting.hpp"

namespace orvell::files {
namespace {

namespace fs = std::filesystem;

// An engine that answers what the test says and remembers the question.
class FakeEngine : public FileSearching {
public:
    std::optional<std::vector<fs::path>> search(const std::string& query,
                                                const std::vector<fs::path>& folders, bool contents,
                                                std::int64_t limit) override {
        // The first folder is read without a check, so the engine must be asked with at least one
        // folder.
        asked = query + " " + std::to_string(folders.size()) + " " + folders.front().native() +
                " " + (contents ? "contents" : "names") + " " + std::to_string(limit);
        return answer;
    }
    std::optional<std::vector<fs::path>> answer;
    std::string asked;
};

class FilesDiagnosticsTest : public ::testing::Test {
protected:
    FilesDiagnosticsTest() {
        FilesConnectorParts parts;
        parts.home = place.home();
        parts.search = engine;
        // Grants any path it is asked about, yet a folder recorded as denied still counts as
        // refused below: the counts follow the recorded status.
        parts.probe = [](const fs::path&) { return PermissionStatus::granted; };
        parts.backups = std::make_shared<FilesBackups>(versions(), nullptr, TimeZone::utc());
        connector = std::make_unique<FilesConnector>(std::move(parts));
    }

    fs::path versions() const { return place.home() / "Data/Orvell Files/Previous Versions"; }

    // Replaces the folder list: (name, status, exists).
    void setFolders(const std::vector<std::tuple<std::string, PermissionStatus, bool>>& folders) {
        connector->store().update([&](FilesConnectorState& state) {
            state.folders.clear();
            for (const auto& [name, status, exists] : folders) {
                if (exists) {
                    place.folder(name);
                }
                SharedFolderRecord record;
                record.folderId = SharedFolderRecord::newId();
                record.name = name;
                // Set whether or not a folder was made there, so a record can point at nothing.
                record.path = (place.home() / name).native();
                record.wanted = true;
                record.status = status;
                state.folders.push_back(record);
            }
        });
    }

    // id → (passed, detail)
    std::map<std::string, std::pair<bool, std::string>> run() {
        std::map<std::string, std::pair<bool, std::string>> out;
        // A second run in the same test would otherwise append to the first run's ids.
        order.clear();
        for (const DiagnosticCheck& check :
             FilesDiagnostics::run(*connector, SystemVersion{"Debian GNU/Linux 12", "12.0.0"})) {
            out[check.id] = {check.passed, check.detail.value_or("<none>")};
            order.push_back(check.id);
        }
        return out;
    }

    testing::FilesTestHome place;
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::unique_ptr<FilesConnector> connector;
    std::vector<std::string> order;
};

TEST_F(FilesDiagnosticsTest, WithoutFoldersThereIsNothingToSearch) {
    setFolders({});
    const auto checks = run();
    // The files.spotlight check is absent: with no folder to search, four checks remain instead of
    // five.
    EXPECT_EQ(order, (std::vector<std::string>{"files.macos", "files.folders", "files.read",
                                               "files.versions"}));
    EXPECT_EQ(checks.at("files.macos"), std::pair(true, std::string("Debian GNU/Linux 12 12.0.0")));
    EXPECT_EQ(
        checks.at("files.folders"),
        std::pair(false, std::string("0 shared of 0 turned on; 0 refused by macOS, 0 not found")));
    EXPECT_EQ(checks.at("files.read"), std::pair(true, std::string("0 of 0 open")));
    EXPECT_EQ(checks.at("files.versions"), std::pair(true, std::string("Kept 30 days")));
    EXPECT_TRUE(fs::is_directory(versions()));
    EXPECT_TRUE(engine->asked.empty());
}

TEST_F(FilesDiagnosticsTest, CountsFoldersAndAsksTheMainEngineDirectly) {
    setFolders({{"One", PermissionStatus::granted, true},
                {"Two", PermissionStatus::granted, true},
                {"Three", PermissionStatus::denied, true}});
    engine->answer = std::vector<fs::path>{place.home() / "One/a.txt"};
    auto checks = run();
    EXPECT_EQ(order.size(), 5u);
    EXPECT_EQ(
        checks.at("files.folders"),
        std::pair(true, std::string("2 shared of 3 turned on; 1 refused by macOS, 0 not found")));
    EXPECT_EQ(checks.at("files.read"), std::pair(true, std::string("2 of 2 open")));
    EXPECT_TRUE(checks.at("files.spotlight").first);
    // The time varies from run to run, so only its form is matched. The count is the size of the
    // engine's answer; a.txt itself is never written.
    EXPECT_TRUE(
        std::regex_match(checks.at("files.spotlight").second, std::regex("1 found in [0-9]+ ms")))
        << checks.at("files.spotlight").second;
    // Query "a", one folder, names only, limit 5. Two is granted as well, but only One is passed
    // on.
    EXPECT_EQ(engine->asked, "a 1 " + (place.home() / "One").native() + " names 5");

    // A granted folder deleted since counts as not found and isn't opened; an engine without an
    // answer fails its line.
    fs::remove_all(place.home() / "Two");
    engine->answer.reset();
    checks = run();
    EXPECT_EQ(
        checks.at("files.folders"),
        std::pair(true, std::string("1 shared of 3 turned on; 1 refused by macOS, 1 not found")));
    // Two leaves both numbers, so the check still passes; above, 1 shared, 1 refused and 1 not
    // found make up the 3 turned on.
    EXPECT_EQ(checks.at("files.read"), std::pair(true, std::string("1 of 1 open")));
    EXPECT_EQ(checks.at("files.spotlight"),
              std::pair(false, std::string("Spotlight didn't answer; names are matched by walking "
                                           "the folders instead")));
}

TEST_F(FilesDiagnosticsTest, PreviousVersionsFailWhenTheirFolderCantBeMade) {
    setFolders({});
    // The parent has to exist, or the stream below couldn't create the file that blocks the
    // folder.
    fs::create_directories(versions().parent_path());
    std::ofstream(versions()) << "in the way";
    EXPECT_EQ(run().at("files.versions"),
              std::pair(false, std::string("The Previous Versions folder can't be written")));
}

}  // namespace
}  // namespace orvell::files
