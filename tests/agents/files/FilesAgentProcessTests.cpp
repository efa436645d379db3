// OrvellFiles as its own process, copied with OrvellFilesExtract into a program folder of its
// own beside a stand-in of the application, with the home and data folders in a temporary
// folder: the peer checks, the extraction child and the previous versions are the real ones.

#include <gtest/gtest.h>
#include <signal.h>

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

std::string callStep(const std::string& tool, const std::string& arguments) {
    return R"(call={"id":")" + tool + R"(","connector":"files","tool":")" + tool +
           R"(","arguments":)" + arguments +
           R"(,"agent":{"agentId":"app","name":"App"},"deadlineMilliseconds":30000})";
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

    // Runs the application stand-in through `steps`; answers its "reply" lines in order.
    std::vector<std::string> client(const std::vector<std::string>& steps) {
        std::vector<std::string> arguments{ConnectorDescriptor::files().bundleIdentifier};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        ChildProcess app(bin() / "OrvellMac", arguments);
        std::vector<std::string> replies;
        for (const std::string& line : app.readRemainingLines()) {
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

    const SharedFolderReply added = ConnectorPayload::decode<SharedFolderReply>(
        client({R"(settings={"action":"ADD","path":")" + shared().string() + "\"}"})[0]);
    std::string folderId;
    for (const SharedFolderInfo& folder : added.folders) {
        if (folder.name == "Shared" && folder.isShared()) {
            folderId = folder.folderId;
        }
    }
    ASSERT_FALSE(folderId.empty());

    const std::string in = R"({"folderId":")" + folderId + "\",";
    const std::vector<std::string> replies = client({
        R"(policies={"connector":"files","agents":[{"agentId":"app","name":"App",)"
        R"("access":"WRITE","rules":{"folderIds":[")" +
            folderId + R"("],"changeFolderIds":[")" + folderId + R"("]}}]})",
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

}  // namespace
}  // namespace orvell
