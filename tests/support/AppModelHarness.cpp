/*
 * Builds the application model on faked system services and gives a test ways to drive it and see
 * what it did. A test first prepares defaults, keychain and fakes, then calls make() or started(),
 * which hands those same objects to the model through the platform structure. Input goes in
 * through welcome(), end() and the stored network and wake handlers; output is read back from the
 * fake sockets, the agents and the lists of noted requests. The model pointer is null until make()
 * has run, so the helpers that use it must come after. Work waiting on the manual loop needs the
 * loop to be run, which started() and end() do themselves.
 */
#include "tests/support/AppModelHarness.hpp"

#include <utility>

#include "kit/protocol/frames/FrameCoder.hpp"
#include "kit/protocol/json/JsonEnum.hpp"

namespace orvell::testing {

namespace {

// Ties the two lookups together: applicationToOpen() gives out this location and bundle() knows no
// other.
constexpr std::string_view kBrowserLocation = "/usr/share/applications/browser.desktop";

}  // namespace

// The texts are pasted in without escaping. The id and state land inside quotes, while permissions
// lands between the brackets as it is, so it must be empty or comma-separated JSON values: passing
// "A" with its quotes gives "permissions":["A"].
std::string manifestJson(std::string_view id, std::string_view state,
                         std::string_view permissions) {
    return R"({"events":[],"id":")" + std::string(id) + R"(","name":"N","permissions":[)" +
           std::string(permissions) + R"(],"state":")" + std::string(state) +
           R"(","tools":[],"version":"1"})";
}

// The address plays no part: while a browser is set, it opens them all.
std::optional<std::string> FakeApplications::applicationToOpen(std::string_view) const {
    if (!webBrowser) {
        return std::nullopt;
    }
    return std::string(kBrowserLocation);
}

std::optional<ApplicationBundle> FakeApplications::bundle(std::string_view location) const {
    if (location != kBrowserLocation) {
        return std::nullopt;
    }
    // Still empty for the right location when no browser is set.
    return webBrowser;
}

bool RecordingWorkspace::openURL(std::string_view url) {
    opened.push_back("url " + std::string(url));
    return true;
}

bool RecordingWorkspace::openFolder(const std::filesystem::path& folder) {
    opened.push_back("folder " + folder.string());
    return true;
}

bool RecordingWorkspace::reveal(const std::filesystem::path& item) {
    opened.push_back("reveal " + item.string());
    return true;
}

bool RecordingWorkspace::openApplication(std::string_view bundleIdentifier) {
    opened.push_back("app " + std::string(bundleIdentifier));
    return false;
}

// The request is noted whatever the answer, so a test can check a refused one too.
bool RecordingSystemSettings::openPrivacyPane(PermissionKind kind) {
    opened.push_back("pane " + std::string(rawValue(kind)));
    return answer;
}

bool RecordingSystemSettings::openLoginItems() {
    opened.push_back("login items");
    return answer;
}

bool RecordingSystemSettings::openBrowserExtensionSettings(std::string_view extensionId) {
    opened.push_back("extension " + std::string(extensionId));
    return answer;
}

// Holding wins over a delay. Without either, the coroutine passes both branches and answers
// without suspending.
Task<std::optional<std::filesystem::path>> ScriptedFolderPicker::chooseFolder(
    const Settings& settings) {
    asked.push_back(settings);
    if (holding_) {
        // Each held picking gets a fresh one-shot, so an answer given through the member goes to
        // the latest picking and not to an earlier one.
        held = OneShot<std::optional<std::filesystem::path>>();
        // A copy: the picker may be asked again before this one answers.
        OneShot<std::optional<std::filesystem::path>> answer = held;
        co_return co_await answer;
    }
    if (delay_ > MainLoop::Duration::zero()) {
        co_await sleepFor(loop_, delay_);
    }
    // Read after the sleep, so an answerAfter() call made during the delay changes what this
    // picking returns.
    co_return answer_;
}

// Also ends holding, but only for later pickings: one already held keeps waiting on its own
// one-shot.
void ScriptedFolderPicker::answerAfter(MainLoop::Duration delay,
                                       std::optional<std::filesystem::path> folder) {
    delay_ = delay;
    answer_ = std::move(folder);
    holding_ = false;
}

// The callback is kept so that the test can play the person and decide. close() drops the view
// model but leaves the callback in place.
void RecordingPanel::show(std::shared_ptr<app::SendApprovalViewModel> viewModel,
                          std::function<void(bool)> decide) {
    shown = std::move(viewModel);
    this->decide = std::move(decide);
    ++shows;
}

void RecordingPanel::close() {
    shown.reset();
    ++closes;
}

std::shared_ptr<app::AgentChannel> RoutingReach::open(
    const ConnectorDescriptor& descriptor, std::shared_ptr<OVConnectorClientXPCProtocol> endpoint,
    app::AgentChannelHandlers handlers) {
    // Throws std::out_of_range for a connector without an agent; the harness constructor adds one
    // for each known descriptor.
    return agents.at(descriptor.id)->open(descriptor, std::move(endpoint), std::move(handlers));
}

// The agents exist before any model does, so a test can script them ahead of make(). They share
// the harness's loop and so its virtual time.
AppModelHarness::AppModelHarness() {
    for (const ConnectorDescriptor& d : ConnectorDescriptor::all()) {
        reach->agents[d.id] = std::make_shared<FakeAgent>(loop);
    }
}

AppModelHarness::~AppModelHarness() = default;

// Turning off writes false under both keys; it does not remove them.
void AppModelHarness::turnedOn(const ConnectorDescriptor& d, bool on) {
    defaults.set(app::ConnectorSlot::key(d, "On"), JSONValue(on));
    defaults.set(app::ConnectorSlot::key(d, "SetUp"), JSONValue(on));
}

// The store is built for this one call from the same arguments, defaults and keychain that make()
// passes on. Arguments or defaults that a test changes should be changed before this.
void AppModelHarness::storeCredentials(std::string label) {
    app::DeviceCredentialStore(app::ServerConfiguration(arguments, defaults), keychain)
        .save(app::DeviceCredentials{"dev-1", "token-1", std::move(label)});
}

// The entries are positional, so their order has to follow the platform structure. The platform is
// kept in a member declared before the model, so on destruction the harness lets go of the model
// first.
app::OrvellAppModel& AppModelHarness::make() {
    platform = std::make_unique<app::AppPlatform>(
        app::AppPlatform{loop,
                         defaults,
                         keychain,
                         bundle,
                         arguments,
                         sockets,
                         http,
                         auth,
                         nullptr,
                         reach,
                         loginItems,
                         environment,
                         updates,
                         power,
                         sleep,
                         [this](UniqueFunction<void(bool)> handler) -> std::shared_ptr<void> {
                             // Kept so that a test can report a network change by calling it. The
                             // returned pointer is only a non-null token: releasing it does not
                             // clear the handler.
                             network = std::move(handler);
                             return std::make_shared<int>(0);
                         },
                         [this](UniqueFunction<void()> handler) -> std::shared_ptr<void> {
                             wake = std::move(handler);
                             return std::make_shared<int>(0);
                         },
                         workspace,
                         webView,
                         panel,
                         activation,
                         [this] { ++terminations; }});
    model = app::OrvellAppModel::make(*platform);
    return *model;
}

app::OrvellAppModel& AppModelHarness::started() {
    make();
    model->start();
    loop.runUntilIdle();
    return *model;
}

// Decodes the texts afresh on each call, in the order sent. An index without a socket throws; so
// does the overload without arguments before the first socket, since its size minus one wraps
// round to a huge index.
std::vector<MacFrame> AppModelHarness::sent(std::size_t socketIndex) {
    std::vector<MacFrame> frames;
    for (const std::string& text : sockets->sockets.at(socketIndex)->sent()) {
        frames.push_back(FrameCoder::macFrame(text));
    }
    return frames;
}

std::vector<MacFrame> AppModelHarness::sentOf(MacFrame::Kind kind) {
    std::vector<MacFrame> frames;
    // Looks at the latest socket only. Moving the frames out is fine because sent() returns a new
    // vector.
    for (MacFrame& f : sent()) {
        if (f.kind() == kind) {
            frames.push_back(std::move(f));
        }
    }
    return frames;
}

// Goes straight to the model, past the socket and the decoding of text. The device id is the one
// storeCredentials() saves.
void AppModelHarness::welcome(std::map<std::string, std::string> lastEventId, std::string label) {
    model->handleFrame(
        WorkerFrame::welcome(WelcomeFrame{1, "dev-1", std::move(label), std::move(lastEventId)}));
}

// A reason counts only together with a code; without one it is dropped.
void AppModelHarness::end(std::optional<std::uint16_t> code, std::optional<unsigned> status,
                          std::optional<std::string> reason) {
    FakeWebSocket& s = socket();
    if (code) {
        s.setClose(*code, std::move(reason));
    }
    if (status) {
        s.setHttpStatus(*status);
    }
    // Comes after the code and status, so that they are in place when the model hears of the
    // failure. The loop then runs what the model does about it.
    s.fail("The network connection was lost.");
    loop.runUntilIdle();
}

std::vector<std::string> AppModelHarness::selectors(ConnectorID id) {
    std::vector<std::string> out;
    for (const FakeAgent::Sent& s : agent(id).sent()) {
        out.push_back(s.selector);
    }
    return out;
}

std::vector<std::string> AppModelHarness::activityTexts() {
    std::vector<std::string> out;
    for (const app::ActivityEntry& e : model->activity().entries()) {
        out.push_back(e.text);
    }
    return out;
}

}  // namespace orvell::testing
