#pragma once

// A Photos connector on a stand-in library in a temporary folder, called through `handle` the
// way the agent calls it, for the tests of the read tools that return images. Photos are small
// JPEGs of one flat colour each, so a test can tell them apart in what comes back.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connectors/photos/PhotosConnector.hpp"
#include "connectors/photos/standin/StandInPhotoLibrary.hpp"
#include "connectors/photos/standin/StandInPhotoLibraryBuilder.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "platform/crypto/Base64.hpp"
#include "platform/image/JpegEncoder.hpp"
#include "tests/connectors/photos/ScriptedPhotoLibrary.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/media/TestMedia.hpp"

namespace orvell::photos::testing {

using Colour = std::array<int, 3>;

inline constexpr PhotoTime kToolNow = 1'800'000'000;
inline constexpr double kToolDay = 86'400;

// Every album, no window: only hidden photos and screenshots stay out.
inline PhotosRules everythingRules() {
    PhotosRules rules;
    rules.albums.mode = PhotosAlbumsMode::all;
    rules.windowDays = std::nullopt;
    return rules;
}

// A width × height JPEG of one colour.
inline std::string flatJpeg(const Colour& colour, int width = 40, int height = 30) {
    std::vector<std::uint8_t> rgb;
    rgb.reserve(static_cast<std::size_t>(width * height * 3));
    for (int i = 0; i < width * height; ++i) {
        rgb.insert(rgb.end(),
                   {static_cast<std::uint8_t>(colour[0]), static_cast<std::uint8_t>(colour[1]),
                    static_cast<std::uint8_t>(colour[2])});
    }
    return JpegEncoder::encode(DecodedImage::fromRGB(width, height, std::move(rgb)),
                               JpegSteps{4096, {95}})
        .bytes;
}

// Colours apart from each other, none so saturated that redrawing shifts it: every channel 70,
// 130 or 190.
inline Colour distinctColour(int index) {
    return Colour{70 + 60 * (index % 3), 70 + 60 * (index / 3 % 3), 70 + 60 * (index / 9 % 3)};
}

// Which of distinctColour(0) ... distinctColour(count - 1) a pixel is closest to. Redrawing and
// encoding shift colours a little, never so far that another of them comes closer.
inline int closestColour(const std::array<int, 3>& pixel, int count = 27) {
    int best = -1;
    int bestDistance = 0;
    for (int index = 0; index < count; ++index) {
        const Colour colour = distinctColour(index);
        int distance = 0;
        for (int c = 0; c < 3; ++c) {
            distance += (pixel[c] - colour[c]) * (pixel[c] - colour[c]);
        }
        if (best < 0 || distance < bestDistance) {
            best = index;
            bestDistance = distance;
        }
    }
    return best;
}

// The pixels of an image in a result.
inline orvell::testing::SampledPicture pictureOf(const PhotoImage& image) {
    EXPECT_EQ(image.mimeType, "image/jpeg");
    const auto bytes = base64Decode(image.data);
    EXPECT_TRUE(bytes.has_value());
    const auto picture = orvell::testing::samplePicture(
        bytes ? std::string(bytes->begin(), bytes->end()) : std::string());
    EXPECT_EQ(picture.width, image.width);
    EXPECT_EQ(picture.height, image.height);
    return picture;
}

template <class Library = ScriptedPhotoLibrary>
struct ToolFixture {
    orvell::testing::TemporaryFolder temporary;
    std::filesystem::path folder = temporary / "Photos Library";
    StandInPhotoLibraryBuilder builder{folder};
    std::shared_ptr<Library> library =
        std::make_shared<Library>(std::make_shared<StandInPhotoLibrary>(folder));
    std::shared_ptr<PhotosStateStore> store = std::make_shared<PhotosStateStore>(std::nullopt);
    std::shared_ptr<PhotoContentIndex> index = std::make_shared<PhotoContentIndex>(std::nullopt);
    PhotosConnector connector{
        PhotosConnectorParts{library, store, index, {}, [] { return kToolNow; }}};

    ToolFixture() { rules({everythingRules()}); }

    // A photo of one colour, a day old; `change` adjusts it first. Its local identifier.
    std::string add(const Colour& colour, const std::function<void(StandInAsset&)>& change = {}) {
        StandInAsset asset;
        asset.bytes = flatJpeg(colour);
        asset.fileName = "IMG.JPG";
        asset.creationDate = kToolNow - kToolDay;
        if (change) {
            change(asset);
        }
        return builder.addAsset(asset);
    }

    std::string photoId(const std::string& local) const {
        return PhotoIdentifierCodec(store->state().identifierKey).photoId(local);
    }
    std::vector<std::string> photoIds(const std::vector<std::string>& locals) const {
        std::vector<std::string> ids;
        for (const std::string& local : locals) {
            ids.push_back(photoId(local));
        }
        return ids;
    }

    void rules(std::vector<PhotosRules> ruleSets) {
        ConnectorPoliciesFrame<PhotosRules> frame{ConnectorID::photos, {}};
        for (PhotosRules& ruleSet : ruleSets) {
            frame.agents.push_back(
                AgentPolicy<PhotosRules>{"app", "App", AccessLevel::read, ruleSet});
        }
        connector.setPolicies(frame);
    }

    template <class Arguments>
    ResultFrame call(const std::string& tool, const Arguments& arguments) {
        CallFrame frame;
        frame.id = "c1";
        frame.connector = ConnectorID::photos;
        frame.tool = tool;
        frame.arguments = *toJson(arguments).ifObject();
        frame.agent = CallAgent{"app", "App"};
        return connector.handle(frame);
    }

    template <class Result, class Arguments>
    Result success(const std::string& tool, const Arguments& arguments) {
        const ResultFrame result = call(tool, arguments);
        if (const ConnectorFailure* failure = result.outcome.ifFailure()) {
            ADD_FAILURE() << tool << ": " << failure->message;
            return {};
        }
        return fromJson<Result>(JSONValue(*result.outcome.ifSuccess()));
    }

    template <class Arguments>
    std::optional<ConnectorFailure> failure(const std::string& tool, const Arguments& arguments) {
        const ResultFrame result = call(tool, arguments);
        if (const ConnectorFailure* failed = result.outcome.ifFailure()) {
            return *failed;
        }
        return std::nullopt;
    }
};

}  // namespace orvell::photos::testing
