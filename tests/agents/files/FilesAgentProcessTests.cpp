// OrvellFiles as its own process, copied with OrvellFilesExtract into a program folder of its
// own beside a stand-in of the application, with the home and data folders in a temporary
// folder: the peer checks, the extraction child and the previous versions are the real ones.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/protocol/frames/ResultFrame.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "kit/protocol/xpc/SharedFolderReply.hpp"
#include "tests/agents/AgentTesting.hpp"
#include "tests/connectors/files/DocumentFixtures.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

std::string callStep(const std::string& tool, const std::string& arguments,
                     const std::string& id = {}) {
    return R"(call={"id":")" + (id.empty() ? tool : id) + R"(","connector":"files","tool":")" +
           tool + R"(","arguments":)" + arguments +
           R"(,"agent":{"agentId":"app","name":"App"},"deadlineMilliseconds":30000})";
}

// A document that costs its reader far more CPU time than an extraction may take: one element
// with 300,000 attributes, which the XML reader compares with each other (about 700 KB as ODT).
std::string slowDocument() {
    std::string attributes;
    for (int i = 0; i < 300000; ++i) {
        attributes += " a" + std::to_string(i) + "=\"\"";
    }
    return files::testing::odtOf("<text:p" + attributes + ">slow</text:p>");
}

class FilesAgentProcessTest : public ::testing::Test {
protected:
    FilesAgentProcessTest() {
        fs::create_directories(bin());
        fs::create_directories(shared());
        fs::create_directory_symlink(testing::programFolder().parent_path() / "lib", root / "lib");
        fs::copy_file(testing::programFolder() / "OrvellFiles", bin() / "OrvellFiles");
        fs::copy_file(testing::programFolder() / "OrvellFilesExtract",
                      bin() / "OrvellFilesExtract");
        fs::copy_file(testing::programFolder() / "OrvellAgentTestClient", bin() / "OrvellMac");
        std::ofstream(shared() / "notes.txt") << "first draft";
        std::ofstream(shared() / "plans.txt") << "a list of holiday plans";
        std::ofstream(shared() / "report.pdf", std::ios::binary)
            << files::testing::pdfOf({"Quarterly figures"});
    }

    fs::path bin() const { return root / "bin"; }
    fs::path home() const { return root / "home"; }
    fs::path shared() const { return home() / "Shared"; }
    fs::path socket() const {
        return root / "run" / "orvell" / (ConnectorDescriptor::files().machServiceName + ".sock");
    }

    // Adds the shared folder through the settings; answers its folder id.
    std::string shareFolder() {
        const SharedFolderReply added = ConnectorPayload::decode<SharedFolderReply>(
            client({R"(settings={"action":"ADD","path":")" + shared().string() + "\"}"})[0]);
        for (const SharedFolderInfo& folder : added.folders) {
            if (folder.name == "Shared" && folder.isShared()) {
                return folder.folderId;
            }
        }
        ADD_FAILURE() << "the folder was not shared";
        return {};
    }

    // The policies step that lets the app read and change the folder.
    static std::string allowAll(const std::string& folderId) {
        return R"(policies={"connector":"files","agents":[{"agentId":"app","name":"App",)"
               R"("access":"WRITE","rules":{"folderIds":[")" +
               folderId + R"("],"changeFolderIds":[")" + folderId + R"("]}}]})";
    }

    // Runs the application stand-in through `steps`; answers its "reply" lines in the order they
    // came (a step sent without waiting, "&...", may be answered after later ones).
    std::vector<std::string> client(const std::vector<std::string>& steps,
                                    std::chrono::seconds guard = std::chrono::seconds(20)) {
        std::vector<std::string> arguments{ConnectorDescriptor::files().bundleIdentifier};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        ChildProcess app(bin() / "OrvellMac", arguments);
        std::vector<std::string> replies;
        for (const std::string& line : app.readRemainingLines(guard)) {
            if (line == "reply") {
                replies.emplace_back();
            } else if (line.rfind("reply ", 0) == 0) {
                replies.push_back(line.substr(6));
            } else if (line.rfind("error ", 0) == 0) {
                replies.push_back(line);
            }
        }
        EXPECT_EQ(app.wait(), 0);
        EXPECT_EQ(replies.size(), steps.size());
        replies.resize(steps.size());
        return replies;
    }

    testing::TemporaryFolder temp;
    fs::path root = fs::canonical(temp.path());
    testing::ScopedEnvironment homeVariable{"HOME", home().string()};
    testing::ScopedEnvironment data{"XDG_DATA_HOME", (root / "data").string()};
    testing::ScopedEnvironment config{"XDG_CONFIG_HOME", (root / "config").string()};
    testing::ScopedEnvironment state{"XDG_STATE_HOME", (root / "state").string()};
    testing::ScopedEnvironment runtime{"XDG_RUNTIME_DIR",
                                       testing::privateFolder(root / "run").string()};
};

TEST_F(FilesAgentProcessTest, ServesWritesReadsPDFsAndSearchesAndKeepsThePreviousVersion) {
    ChildProcess agent(bin() / "OrvellFiles", {});
    ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket()); }));

    const std::string folderId = shareFolder();
    ASSERT_FALSE(folderId.empty());

    const std::string in = R"({"folderId":")" + folderId + "\",";
    const std::vector<std::string> replies = client({
        allowAll(folderId),
        callStep("write_mac_file",
                 in + R"("path":"notes.txt","mode":"REPLACE","text":"second draft"})"),
        callStep("read_mac_file", in + R"("path":"notes.txt"})"),
        callStep("read_mac_file", in + R"("path":"report.pdf"})"),
        callStep("search_mac_files", in + R"("query":"holiday","searchContents":true})"),
    });
    EXPECT_EQ(replies[0], "");
    std::vector<JSONObject> values;
    for (std::size_t i = 1; i < replies.size(); ++i) {
        const ResultFrame result = ConnectorPayload::decode<ResultFrame>(replies[i]);
        ASSERT_NE(result.outcome.ifSuccess(), nullptr) << replies[i];
        values.push_back(*result.outcome.ifSuccess());
    }
    EXPECT_EQ(values[1].find("text")->stringValue(), "second draft");
    const std::string pdfText = values[2].find("text")->stringValue().value_or("");
    EXPECT_NE(pdfText.find("Quarterly figures"), std::string::npos) << pdfText;
    const JSONArray* found = values[3].find("files")->ifArray();
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].find("path")->stringValue(), "plans.txt");

    EXPECT_EQ(testing::readFile(shared() / "notes.txt"), "second draft");
    std::vector<std::string> kept;
    for (const auto& entry :
         fs::recursive_directory_iterator(root / "data" / "Orvell Files" / "Previous Versions")) {
        if (entry.is_regular_file() && entry.path().filename().string().ends_with(" notes.txt")) {
            kept.push_back(testing::readFile(entry.path()).value_or("?"));
        }
    }
    EXPECT_EQ(kept, std::vector<std::string>{"first draft"});

    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    EXPECT_EQ(agent.wait(), 0);
}

TEST_F(FilesAgentProcessTest, ASlowDocumentHoldsUpNoOtherCallAndFailsAtOnceWhenAskedAgain) {
    std::ofstream(shared() / "slow.odt", std::ios::binary) << slowDocument();
    ChildProcess agent(bin() / "OrvellFiles", {});
    ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket()); }));
    const std::string folderId = shareFolder();
    ASSERT_FALSE(folderId.empty());
    const std::string readSlow = R"({"folderId":")" + folderId + R"(","path":"slow.odt"})";

    // Six reads of it at once, then a call that extracts nothing.
    std::vector<std::string> steps{allowAll(folderId)};
    for (int i = 0; i < 6; ++i) {
        steps.push_back("&" + callStep("read_mac_file", readSlow, "read" + std::to_string(i)));
    }
    steps.push_back(callStep("list_mac_folders", "{}", "list"));
    // Two tries of the document run out of time (8 seconds at most); the rest fail at once.
    const std::vector<std::string> replies = client(steps, std::chrono::seconds(60));
    std::vector<std::string> order;
    for (std::size_t i = 1; i < replies.size(); ++i) {
        ASSERT_EQ(replies[i].rfind("{", 0), 0u) << replies[i];
        const ResultFrame result = ConnectorPayload::decode<ResultFrame>(replies[i]);
        order.push_back(result.id);
        if (result.id == "list") {
            ASSERT_NE(result.outcome.ifSuccess(), nullptr) << replies[i];
            continue;
        }
        ASSERT_NE(result.outcome.ifFailure(), nullptr) << replies[i];
        EXPECT_EQ(result.outcome.ifFailure()->message, "Orvell couldn't read that file.");
    }
    // The listing was answered before any read was done with the document.
    ASSERT_EQ(order.size(), 7u);
    EXPECT_EQ(order.front(), "list");

    // Asked again, it fails without another try: well within the CPU time one try may take.
    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::string> again = client({callStep("read_mac_file", readSlow)});
    const ResultFrame result = ConnectorPayload::decode<ResultFrame>(again[0]);
    ASSERT_NE(result.outcome.ifFailure(), nullptr) << again[0];
    EXPECT_EQ(result.outcome.ifFailure()->message, "Orvell couldn't read that file.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    EXPECT_EQ(agent.wait(), 0);
}

}  // namespace
}  // namespace orvell
