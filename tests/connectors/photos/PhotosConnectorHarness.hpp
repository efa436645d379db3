/*
 * Builds a working Photos connector whose library, state and clock a test can reach. Photos and
 * albums go in through the builder, which writes to the same folder that the wrapped library
 * reads, and rules go in as policies for one app named "app". A call then runs through `handle`,
 * and its result is read as a success object or as a failure. Rules must be set before a call that
 * depends on them, and identifiers have to be encoded with the key in the shared state store.
 */
#pragma once

// A Photos connector over a stand-in library in a temporary folder, for the tests that call it
// through `handle`: the library is wrapped so that a test can script its answers, the state is
// kept in memory and the clock stands at kNow until a test moves it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connectors/photos/PhotosConnector.hpp"
#include "connectors/photos/standin/StandInPhotoLibrary.hpp"
#include "connectors/photos/standin/StandInPhotoLibraryBuilder.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "tests/connectors/photos/ScriptedPhotoLibrary.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/media/TestMedia.hpp"

namespace orvell::photos::testing {

// In seconds, like kDay: a photo added as two days old is dated kNow less 172,800.
inline constexpr PhotoTime kNow = 1'800'000'000;
inline constexpr double kDay = 86'400;

// Every album, no window, the defaults for everything else.
inline PhotosRules openRules() {
    PhotosRules rules;
    rules.albums.mode = PhotosAlbumsMode::all;
    rules.windowDays = std::nullopt;
    return rules;
}

// The picture is made on the first call and kept, so adding many photos costs one encoding. Every
// photo gets these same bytes unless a test changes them.
inline std::string smallJpeg() {
    static const std::string bytes = [] {
        orvell::testing::PictureRecipe recipe;
        recipe.width = 8;
        recipe.height = 6;
        return orvell::testing::makePicture(recipe);
    }();
    return bytes;
}

// The order of the members matters: each is built from those above it, and the folder, declared
// first, is removed last. The clock holds a pointer to this object, so it must stay where it was
// made.
struct Connector {
    orvell::testing::TemporaryFolder temporary;
    std::filesystem::path folder = temporary / "Photos Library";
    StandInPhotoLibraryBuilder builder{folder};
    std::shared_ptr<ScriptedPhotoLibrary> library =
        std::make_shared<ScriptedPhotoLibrary>(std::make_shared<StandInPhotoLibrary>(folder));
    std::shared_ptr<PhotosStateStore> store = std::make_shared<PhotosStateStore>(std::nullopt);
    std::shared_ptr<PhotoContentIndex> index = std::make_shared<PhotoContentIndex>(std::nullopt);
    PhotoTime now = kNow;
    // The clock reads `now` at each call, so a test moves time by assigning to it.
    PhotosConnector connector{
        PhotosConnectorParts{library, store, index, {}, [this] { return now; }}};

    // A photo made `daysAgo` days before now; `change` adjusts it first.
    std::string add(double daysAgo, const std::function<void(StandInAsset&)>& change = {}) {
        StandInAsset asset;
        asset.bytes = smallJpeg();
        asset.fileName = "IMG.JPG";
        asset.creationDate = kNow - daysAgo * kDay;
        // Runs after the defaults are filled in, so it can replace any of them, the date included.
        if (change) {
            change(asset);
        }
        return builder.addAsset(asset);
    }

    // Made anew from the key in the store, so that identifiers written by a test are ones the
    // connector can open.
    PhotoIdentifierCodec codec() const {
        return PhotoIdentifierCodec(store->state().identifierKey);
    }
    std::string photoId(const std::string& local) const { return codec().photoId(local); }
    std::string albumId(const std::string& local) const { return codec().albumId(local); }

    void rules(std::vector<PhotosRules> ruleSets, AccessLevel access = AccessLevel::write) {
        ConnectorPoliciesFrame<PhotosRules> frame{ConnectorID::photos, {}};
        // Each rule set becomes a policy of its own for the same app, which is how a test gives
        // one app several sets at once.
        for (PhotosRules& rules : ruleSets) {
            frame.agents.push_back(AgentPolicy<PhotosRules>{"app", "App", access, rules});
        }
        connector.setPolicies(frame);
    }

    ResultFrame call(const std::string& tool, const std::string& arguments = "{}",
                     bool withApp = true) {
        CallFrame frame;
        frame.id = "c1";
        frame.connector = ConnectorID::photos;
        frame.tool = tool;
        // The text has to be a JSON object, since the parsed value is used without a check.
        frame.arguments = *readJson(arguments).ifObject();
        if (withApp) {
            frame.agent = CallAgent{"app", "App"};
        }
        return connector.handle(frame);
    }

    JSONObject success(const std::string& tool, const std::string& arguments = "{}") {
        const ResultFrame result = call(tool, arguments);
        if (const ConnectorFailure* failure = result.outcome.ifFailure()) {
            // Records the failure and lets the test go on: a fatal assertion can't be used in a
            // function that returns a value.
            ADD_FAILURE() << tool << ": " << failure->message;
            return {};
        }
        return *result.outcome.ifSuccess();
    }

    std::vector<std::int64_t> changeLog() {
        const auto state = store->state();
        const auto found = state.changeLog.find("app");
        return found == state.changeLog.end() ? std::vector<std::int64_t>{} : found->second;
    }
};

// Success gives nothing, so one comparison with an optional covers rows that expect a failure and
// rows that don't.
inline std::optional<ConnectorFailure> failureOf(const ResultFrame& result) {
    if (const ConnectorFailure* failure = result.outcome.ifFailure()) {
        return *failure;
    }
    return std::nullopt;
}

// Two identifiers a and b give ["a","b"], and none give []. Nothing is escaped, so they must not
// contain quotes or backslashes.
inline std::string idsJson(const std::vector<std::string>& ids) {
    std::string text = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        text += (i ? ",\"" : "\"") + ids[i] + "\"";
    }
    return text + "]";
}

}  // namespace orvell::photos::testing
