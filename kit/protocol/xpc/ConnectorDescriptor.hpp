#pragma once

// One connector agent as the application knows it: its names, bundle identifier, service name,
// launch-agent property list and place inside the application's bundle.
//
// Construction takes the id, display name, helper name and bundle identifier and derives the
// other three once; they do not follow later changes of the fields they came from. A
// descriptor's identity, for lists keyed by identity, is its id.

#include <array>
#include <optional>
#include <string>

#include "kit/protocol/connector/ConnectorID.hpp"

namespace orvell {

struct ConnectorDescriptor {
    ConnectorID id = ConnectorID::messages;
    // The connector's name as the person sees it ("Messages").
    std::string displayName;
    // The agent's name: the product's display name, a space and the display name.
    std::string helperName;
    std::string bundleIdentifier;
    // Always the bundle identifier.
    std::string machServiceName;
    // The bundle identifier followed by ".plist".
    std::string launchAgentPlistName;
    // "Contents/Library/LoginItems/" + helperName + ".app".
    std::string helperRelativePath;

    ConnectorDescriptor(ConnectorID id, std::string displayName, std::string helperName,
                        std::string bundleIdentifier);

    bool operator==(const ConnectorDescriptor&) const = default;

    static const ConnectorDescriptor& messages();
    static const ConnectorDescriptor& reminders();
    static const ConnectorDescriptor& notes();
    static const ConnectorDescriptor& photos();
    static const ConnectorDescriptor& browser();
    static const ConnectorDescriptor& files();

    // The six, in the order the application builds its slots: messages, reminders, notes,
    // photos, files, browser (files before browser, unlike the ConnectorID order).
    static const std::array<ConnectorDescriptor, 6>& all();

    // The first descriptor of `all` with that id.
    static std::optional<ConnectorDescriptor> descriptor(ConnectorID id);
};

}  // namespace orvell
