/*
 * Keeps the person's two choices about a connector in step with the user defaults, and reduces
 * them, the setup's needs and the agent's last status to one snapshot that observers follow.
 * Changes to these inputs lead to settle(), which puts a fresh State into told_. refresh() brings
 * in the agent's answers, hands the manifest to the setup and may then record that setup was
 * completed.
 */
#include "app/model/ConnectorSlot.hpp"

#include <cctype>

#include "platform/files/UserDefaults.hpp"

namespace orvell::app {

// told_ starts from state(), which reads setup_, isWanted_ and wasSetUp_, so it must stay declared
// after them.
ConnectorSlot::ConnectorSlot(ConnectorDescriptor descriptor,
                             std::shared_ptr<ConnectorClient> client, LoginItems& loginItems,
                             SetupEnvironment& environment)
    : descriptor_(std::move(descriptor)),
      client_(std::move(client)),
      registration_(descriptor_, loginItems),
      environment_(environment),
      setup_(descriptor_, client_, registration_, environment),
      isWanted_(environment.defaults.boolean(key(descriptor_, "On")).value_or(false)),
      wasSetUp_(environment.defaults.boolean(key(descriptor_, "SetUp")).value_or(false)),
      told_(state()) {
    inputs_.push_back(isWanted_.observe([this](bool) { settle(); }));
    inputs_.push_back(wasSetUp_.observe([this](bool) { settle(); }));
    inputs_.push_back(localStatus.observe([this](const ConnectorLocalStatus&) { settle(); }));
    inputs_.push_back(setup_.observeSetup([this] { settle(); }));
}

ConnectorSlot::State ConnectorSlot::state() const {
    return State{isWanted(), wasSetUp(), isOn(), localStatus.get()};
}

void ConnectorSlot::settle() {
    told_.set(state());
}

Observation ConnectorSlot::observeState(std::function<void()> listener) {
    return told_.observe([listener = std::move(listener)](const State&) { listener(); });
}

// "My Mail" with "On" gives "OrvellMyMailOn". A changed display name therefore reads and writes
// different keys.
std::string ConnectorSlot::key(const ConnectorDescriptor& descriptor, std::string_view suffix) {
    std::string key = "Orvell";
    for (char c : descriptor.displayName) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            key.push_back(c);
        }
    }
    key += suffix;
    return key;
}

void ConnectorSlot::setWanted(bool wanted) {
    isWanted_.set(wanted);
    environment_.defaults.set(wantedKey(), JSONValue(wanted));
}

void ConnectorSlot::setSetUp(bool setUp) {
    wasSetUp_.set(setUp);
    environment_.defaults.set(setUpKey(), JSONValue(setUp));
}

bool ConnectorSlot::isOn() const {
    return isWanted() && wasSetUp() && !setup_.setup().needsYou();
}

// Only ever sets the mark: a setup that later needs the person again turns isOn() off but leaves
// wasSetUp() true.
void ConnectorSlot::markSetUpIfComplete() {
    if (isWanted() && !wasSetUp() && setup_.setup().isComplete()) {
        setSetUp(true);
    }
}

Task<bool> ConnectorSlot::refresh() {
    const std::optional<ConnectorManifest> old = manifest.get();
    const std::optional<ConnectorManifest> fetched = co_await client_->manifest();
    // An empty answer replaces the old manifest, whereas a missing local status below keeps the
    // last one.
    manifest.set(fetched);
    // Has to precede markSetUpIfComplete(), which judges the setup by this manifest.
    setup_.update(fetched);
    markSetUpIfComplete();
    if (std::optional<ConnectorLocalStatus> status = co_await client_->localStatus()) {
        localStatus.set(std::move(*status));
    }
    co_return old != fetched;
}

}  // namespace orvell::app
