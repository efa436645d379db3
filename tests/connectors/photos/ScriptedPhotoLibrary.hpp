/*
 * Forwards calls to the library in inner_ so that a test can change one answer and leave the rest
 * as they are. Hooks are looked up at call time, so a test may set or clear them between calls. A
 * hook that is set replaces the inner call altogether: the library behind it sees nothing of that
 * call. The hooks, counters and recorded list have no lock, so a test should touch them only while
 * no other thread is calling. A subclass can override one operation and still fall back on the
 * version here.
 */
#pragma once

// A PhotoLibrary that passes every call to another one, with the answers a test scripts in
// between: another access level, a failure or a stand-in for one operation, and counts of calls.

#include <functional>
#include <memory>

#include "connectors/photos/PhotoLibrary.hpp"

namespace orvell::photos::testing {

class ScriptedPhotoLibrary : public PhotoLibrary {
public:
    // The inner library must not be null, since it is used without a check.
    explicit ScriptedPhotoLibrary(std::shared_ptr<PhotoLibrary> inner) : inner_(std::move(inner)) {}

    // Answers authorization() alone. requestAuthorization() still asks the inner library and may
    // say something else.
    std::optional<PhotosAuthorization> access;
    // Scripted changes: none passes the call on.
    std::function<void(const std::vector<std::string>&, bool)> onSetFavorite;
    // To script a failure, let a hook throw: the exception passes to the caller and the inner
    // library stays unchanged.
    std::function<void(const std::vector<std::string>&, bool)> onSetHidden;
    std::function<void(const std::vector<std::string>&)> onDeleteAssets;
    std::function<AssetPage(const LibraryQuery&, PositionRange)> onAssetQuery;
    // A hook that returns nullopt has answered "no token"; only an empty hook passes the call on.
    std::function<std::optional<ChangeToken>()> onCurrentChangeToken;
    std::function<InsertedAssets(const ChangeToken&)> onInsertedAssets;
    // Counts scripted answers as well as forwarded ones, and is never reset here, so compare with
    // the value before the step under test.
    int assetQueries = 0;
    // Lookups by identifier, counted apart from the queries above.
    int assetLookups = 0;
    // The assets of the latest call only; an earlier list is overwritten.
    std::vector<std::string> preparedThumbnails;

    PhotosAuthorization authorization() override {
        return access ? *access : inner_->authorization();
    }
    PhotosAuthorization requestAuthorization() override { return inner_->requestAuthorization(); }
    std::vector<LibraryAlbum> albums() override { return inner_->albums(); }
    AssetPage assets(const LibraryQuery& query, PositionRange range) override {
        // Counted before the hook runs, so a query whose hook throws is counted too.
        ++assetQueries;
        return onAssetQuery ? onAssetQuery(query, range) : inner_->assets(query, range);
    }
    std::vector<LibraryAsset> assets(const std::vector<std::string>& ids, bool hidden) override {
        ++assetLookups;
        return inner_->assets(ids, hidden);
    }
    std::set<std::string> memberIdentifiers(const std::string& album) override {
        return inner_->memberIdentifiers(album);
    }
    DecodedImage image(const std::string& asset, std::int64_t maxPixels) override {
        return inner_->image(asset, maxPixels);
    }
    std::string createAlbum(const std::string& named) override {
        return inner_->createAlbum(named);
    }
    void add(const std::vector<std::string>& assets, const std::string& album) override {
        inner_->add(assets, album);
    }
    // Has no hook of its own; a test that needs to interfere here overrides it in a subclass.
    DecodedImage thumbnail(const std::string& asset, std::int64_t maxPixels,
                           bool allowDownload) override {
        return inner_->thumbnail(asset, maxPixels, allowDownload);
    }
    void prepareThumbnails(const std::vector<std::string>& assets,
                           std::int64_t maxPixels) override {
        // Recorded before forwarding, so the list is there even if the inner call throws.
        preparedThumbnails = assets;
        inner_->prepareThumbnails(assets, maxPixels);
    }
    std::optional<AssetFileInfo> fileInfo(const std::string& asset) override {
        return inner_->fileInfo(asset);
    }
    std::optional<CameraDetails> cameraDetails(const std::string& asset) override {
        return inner_->cameraDetails(asset);
    }
    std::vector<VideoFrame> videoFrames(const std::string& asset, std::int64_t count,
                                        std::int64_t maxPixels) override {
        return inner_->videoFrames(asset, count, maxPixels);
    }
    void setFavorite(const std::vector<std::string>& assets, bool favorite) override {
        onSetFavorite ? onSetFavorite(assets, favorite) : inner_->setFavorite(assets, favorite);
    }
    void setHidden(const std::vector<std::string>& assets, bool hidden) override {
        onSetHidden ? onSetHidden(assets, hidden) : inner_->setHidden(assets, hidden);
    }
    void setInfo(const std::string& asset, std::optional<PhotoTime> takenAt,
                 std::optional<PhotoLocation> location, bool clearLocation) override {
        inner_->setInfo(asset, takenAt, location, clearLocation);
    }
    void remove(const std::vector<std::string>& assets, const std::string& album) override {
        inner_->remove(assets, album);
    }
    void renameAlbum(const std::string& album, const std::string& to) override {
        inner_->renameAlbum(album, to);
    }
    void deleteAlbum(const std::string& album) override { inner_->deleteAlbum(album); }
    void deleteAssets(const std::vector<std::string>& assets) override {
        onDeleteAssets ? onDeleteAssets(assets) : inner_->deleteAssets(assets);
    }
    std::string saveImage(std::string_view bytes, std::optional<PhotoTime> takenAt,
                          const std::optional<std::string>& album) override {
        return inner_->saveImage(bytes, takenAt, album);
    }
    void edit(const std::string& asset, const PhotoEdit& edit) override {
        inner_->edit(asset, edit);
    }
    std::optional<ChangeToken> currentChangeToken() override {
        return onCurrentChangeToken ? onCurrentChangeToken() : inner_->currentChangeToken();
    }
    InsertedAssets insertedAssets(const ChangeToken& since) override {
        return onInsertedAssets ? onInsertedAssets(since) : inner_->insertedAssets(since);
    }

private:
    // Shared, so a test can keep its own handle on the inner library and look at it directly.
    std::shared_ptr<PhotoLibrary> inner_;
};

}  // namespace orvell::photos::testing
