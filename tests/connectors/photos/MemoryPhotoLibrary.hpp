/*
 * Lets a connector test decide what the library answers by filling public fields and reading the
 * call counters afterwards. Authorization, albums, album members and assets looked up by
 * identifier are answered from those fields, while the paged asset query ignores them and returns
 * an empty page. No override writes to the set-up data, so it changes only when a test assigns it;
 * the counters climb until a test resets them.
 */
#pragma once

// A photo library held in memory for the Photos connector's tests: albums, their members and
// assets as the test sets them, with counts of the calls that fetch albums and members. The
// operations a test does not set up answer emptily or fail with "not found".

#include <map>
#include <set>
#include <string>
#include <vector>

#include "connectors/photos/PhotoLibrary.hpp"

namespace orvell::photos::testing {

// The fields are independent and nothing cross-checks them: members may name an album that
// albumList lacks, or an asset that assetList lacks. There is no locking either, so set the fields
// from the thread that makes the calls.
class MemoryPhotoLibrary : public PhotoLibrary {
public:
    PhotosAuthorization access = PhotosAuthorization::authorized;
    std::vector<LibraryAlbum> albumList;
    std::map<std::string, std::set<std::string>> members;
    std::vector<LibraryAsset> assetList;
    int albumCalls = 0;
    int memberCalls = 0;

    PhotosAuthorization authorization() override { return access; }
    // Asking does not move access from notDetermined to anything else; a test that wants the
    // answer to change has to assign access itself.
    PhotosAuthorization requestAuthorization() override { return access; }
    std::vector<LibraryAlbum> albums() override {
        ++albumCalls;
        return albumList;
    }
    AssetPage assets(const LibraryQuery&, PositionRange) override { return {}; }
    // The result follows the order of assetList, not of ids, and unknown identifiers are left out
    // without an error. With assets A, B and ids {"B", "A", "B"} it returns A, B. A hidden asset
    // is returned only when hidden is true, which adds such assets to the visible ones rather than
    // selecting them alone.
    std::vector<LibraryAsset> assets(const std::vector<std::string>& ids, bool hidden) override {
        std::vector<LibraryAsset> found;
        for (const LibraryAsset& asset : assetList) {
            for (const std::string& id : ids) {
                if (asset.localIdentifier == id && (hidden || !asset.isHidden)) {
                    found.push_back(asset);
                    // Stopping at the first match keeps an identifier repeated in ids from
                    // returning its asset twice.
                    break;
                }
            }
        }
        return found;
    }
    std::set<std::string> memberIdentifiers(const std::string& album) override {
        // Counted before the lookup, so a call for an unknown album, which gets an empty set,
        // still shows in the count.
        ++memberCalls;
        const auto found = members.find(album);
        return found == members.end() ? std::set<std::string>{} : found->second;
    }
    DecodedImage image(const std::string&, std::int64_t) override {
        throw PhotoLibraryError::notFound();
    }
    std::string createAlbum(const std::string&) override { throw PhotoLibraryError::notFound(); }
    void add(const std::vector<std::string>&, const std::string&) override {
        throw PhotoLibraryError::notFound();
    }
    DecodedImage thumbnail(const std::string&, std::int64_t, bool) override {
        throw PhotoLibraryError::notFound();
    }
    // Returns quietly where the thumbnail call itself throws, so code that prepares thumbnails
    // ahead gets past this step.
    void prepareThumbnails(const std::vector<std::string>&, std::int64_t) override {}
    std::optional<AssetFileInfo> fileInfo(const std::string&) override { return std::nullopt; }
    std::optional<CameraDetails> cameraDetails(const std::string&) override { return std::nullopt; }
    std::vector<VideoFrame> videoFrames(const std::string&, std::int64_t, std::int64_t) override {
        throw PhotoLibraryError::notFound();
    }
    void setFavorite(const std::vector<std::string>&, bool) override {
        throw PhotoLibraryError::notFound();
    }
    void setHidden(const std::vector<std::string>&, bool) override {
        throw PhotoLibraryError::notFound();
    }
    void setInfo(const std::string&, std::optional<PhotoTime>, std::optional<PhotoLocation>,
                 bool) override {
        throw PhotoLibraryError::notFound();
    }
    void remove(const std::vector<std::string>&, const std::string&) override {
        throw PhotoLibraryError::notFound();
    }
    void renameAlbum(const std::string&, const std::string&) override {
        throw PhotoLibraryError::notFound();
    }
    void deleteAlbum(const std::string&) override { throw PhotoLibraryError::notFound(); }
    void deleteAssets(const std::vector<std::string>&) override {
        throw PhotoLibraryError::notFound();
    }
    std::string saveImage(std::string_view, std::optional<PhotoTime>,
                          const std::optional<std::string>&) override {
        throw PhotoLibraryError::notFound();
    }
    void edit(const std::string&, const PhotoEdit&) override {
        throw PhotoLibraryError::notFound();
    }
    std::optional<ChangeToken> currentChangeToken() override { return std::nullopt; }
    InsertedAssets insertedAssets(const ChangeToken&) override {
        throw PhotoLibraryError::notFound();
    }
};

}  // namespace orvell::photos::testing
