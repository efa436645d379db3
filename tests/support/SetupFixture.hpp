#pragma once

// Connector slots on virtual time for tests above the model's slots (the application without
// windows): a temporary defaults file, fake login items, one FakeAgent behind every slot made,
// and a computer that knows no applications.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/ConnectorSlot.hpp"
#include "platform/files/UserDefaults.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "platform/settings/SystemSettings.hpp"
#include "tests/support/FakeAgent.hpp"
#include "tests/support/FakeApplications.hpp"
#include "tests/support/FakeLoginItems.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::testing {

struct SetupFixture {
    TemporaryFolder folder;
    ManualLoop loop;
    UserDefaults defaults{folder / "config" / "defaults.json"};
    FakeLoginItems loginItems;
    NoApplications applications;
    QuietWorkspace workspace;
    app::MemoryPasteboard pasteboard;
    app::CancellingFolderPicker picker;
    NoSystemSettings systemSettings;
    app::SetupEnvironment environment{
        defaults,       applications, workspace,          pasteboard,    picker,
        systemSettings, std::nullopt, folder / "support", folder / "bin"};
    std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>(loop);

    std::shared_ptr<app::ConnectorSlot> slot(const ConnectorDescriptor& descriptor) {
        auto endpoint =
            std::make_shared<app::ConnectorClientEndpoint>(nullptr, nullptr, nullptr, nullptr);
        auto client = std::make_shared<app::ConnectorClient>(descriptor, endpoint, loop, agent);
        return std::make_shared<app::ConnectorSlot>(descriptor, client, loginItems, environment);
    }

    // What the slot's agent reported, as a refresh records it.
    static void reported(app::ConnectorSlot& slot,
                         const std::optional<ConnectorManifest>& manifest) {
        slot.manifest.set(manifest);
        slot.setup().update(manifest);
    }
};

}  // namespace orvell::testing
