// The test agent: an agent program built from the agent template around a ScriptedConnector.
//
//   OrvellTestAgent [--connector <id>] [--manifest <file>] [--allow-peer <absolute path>]
//
// Copied into a program folder under a product agent's name ("OrvellMessages"), it serves that
// agent's service and, like the product, accepts only OrvellMac of its own folder; without
// --connector it hosts the connector of the agent whose name it runs under. --manifest names a
// ConnectorManifest file (default: every scripted tool, and permissions that complete the
// connector's setup). --allow-peer lets this test program alone also accept the one executable
// named. It prints "ready" once it serves and "<tool> <call id>" as a "wait" or "later" call
// begins.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "agents/common/AgentMain.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/ipc/PeerVerifier.hpp"
#include "platform/process/CommandLine.hpp"
#include "tests/support/TestAgent/ScriptedConnector.hpp"

namespace orvell {
namespace {

std::mutex printing;

void say(const std::string& line) {
    std::lock_guard lock(printing);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The standard check, and besides it one more executable of our own user.
class AllowingOnePeer final : public PeerVerifier {
public:
    explicit AllowingOnePeer(std::filesystem::path allowed) : allowed_(std::move(allowed)) {}

    bool verify(const PeerCredentials& peer, const PeerRequirement& requirement) const override {
        if (PeerVerifier::standard()->verify(peer, requirement)) {
            return true;
        }
        if (peer.uid != ::geteuid()) {
            return false;
        }
        std::error_code error;
        const auto executable = std::filesystem::read_symlink(
            std::filesystem::path("/proc") / std::to_string(peer.pid) / "exe", error);
        return !error && executable == allowed_;
    }

private:
    std::filesystem::path allowed_;
};

// The descriptor of the agent whose program name this program runs under.
std::optional<ConnectorDescriptor> descriptorOfThisProgram() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::nullopt;
    }
    for (const ConnectorDescriptor& descriptor : ConnectorDescriptor::all()) {
        if (OrvellIdentity::programName(descriptor.bundleIdentifier) == self.filename().string()) {
            return descriptor;
        }
    }
    return std::nullopt;
}

int fail(const std::string& message) {
    std::cerr << "OrvellTestAgent: " << message << "\n";
    return 2;
}

const ProgramUsage kUsage{
    "OrvellTestAgent",
    {"[--connector ID] [--manifest FILE] [--allow-peer PROGRAM]"},
    "The test agent: the agent template around a scripted connector, for tests.\n"};

int run(int argc, char** argv) {
    const CommandLine line = CommandLine::parse(
        kUsage, argc, argv, {{"--connector", true}, {"--manifest", true}, {"--allow-peer", true}});
    if (line.exitStatus) {
        return *line.exitStatus;
    }
    std::optional<ConnectorDescriptor> descriptor = descriptorOfThisProgram();
    std::optional<ConnectorManifest> manifest;
    std::optional<std::filesystem::path> allowedPeer;
    for (const auto& [option, value] : line.options) {
        if (option == "--connector") {
            const auto id = fromRawValue<ConnectorID>(value);
            if (!id) {
                return fail("no connector " + value);
            }
            descriptor = ConnectorDescriptor::descriptor(*id);
        } else if (option == "--manifest") {
            std::ifstream file(value, std::ios::binary);
            std::stringstream text;
            text << file.rdbuf();
            manifest = ConnectorPayload::decodeIfValid<ConnectorManifest>(text.str());
            if (!file || !manifest) {
                return fail("no manifest in " + value);
            }
        } else if (option == "--allow-peer") {
            allowedPeer = value;
            if (!allowedPeer->is_absolute()) {
                return fail("--allow-peer takes an absolute path");
            }
        }
    }
    if (!descriptor) {
        return fail("name a connector with --connector");
    }

    AgentProgramOptions options;
    if (allowedPeer) {
        options.service.ipc.verifier = std::make_shared<AllowingOnePeer>(*allowedPeer);
    }
    options.onServing = [] { say("ready"); };
    const ConnectorID id = descriptor->id;
    return agentMain<JSONValue>(
        *descriptor,
        [&](const AgentParts& parts) {
            auto connector = std::make_shared<testing::ScriptedConnector>(
                id, manifest.value_or(testing::ScriptedConnector::defaultManifest(id)), parts.loop);
            connector->setOnHold(say);
            return connector;
        },
        std::move(options));
}

}  // namespace
}  // namespace orvell

int main(int argc, char** argv) {
    return orvell::run(argc, argv);
}
