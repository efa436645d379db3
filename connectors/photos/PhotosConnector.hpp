#pragma once

// PhotosConnector: the one object through which the Photos agent serves the photo library. The
// agent makes it once from its parts (the library, the state store, the content index, the
// indexer's progress and a clock); then asks it for its manifest, pushes policies frames into it
// and hands it every call frame. A call is checked in a fixed order (tool, library access, app,
// rules, access level), gets the app's PhotosScope, has its arguments decoded and runs its tool;
// every failure becomes the result frame's failure, and nothing escapes `handle`.
//
// Called from the agent's one serial queue. The state store and the content index guard
// themselves; the store's lock is never held while the library or the delegate is called.
// Nothing here logs.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/photos/PhotoContentIndex.hpp"
#include "connectors/photos/PhotoLibrary.hpp"
#include "connectors/photos/PhotoWorkers.hpp"
#include "connectors/photos/PhotosScope.hpp"
#include "connectors/photos/PhotosStateStore.hpp"
#include "kit/protocol/connector/ConnectorError.hpp"
#include "kit/protocol/connector/ConnectorManifest.hpp"
#include "kit/protocol/frames/CallFrame.hpp"
#include "kit/protocol/frames/ConnectorPoliciesFrame.hpp"
#include "kit/protocol/frames/EventFrame.hpp"
#include "kit/protocol/frames/ResultFrame.hpp"
#include "kit/protocol/xpc/ConnectorLocalStatus.hpp"
#include "kit/schemas/PhotosSchema.hpp"
#include "kit/schemas/PhotosViewingSchema.hpp"

namespace orvell::photos {

// Told of changes to the manifest or the rules, and of events. Held weakly.
class PhotosConnectorDelegate {
public:
    virtual ~PhotosConnectorDelegate() = default;
    virtual void connectorDidChange() = 0;
    virtual void connectorDidEmitEvent(const EventFrame& event) = 0;
};

// What the connector is made of. Later parts add fields here with defaults, so call sites keep
// building.
struct PhotosConnectorParts {
    std::shared_ptr<PhotoLibrary> library;
    std::shared_ptr<PhotosStateStore> store;
    std::shared_ptr<PhotoContentIndex> contentIndex;  // none: no search by content
    std::function<std::optional<ContentIndexProgress>()> indexProgress;
    // Seconds since 1970; the wall clock when none is given.
    std::function<PhotoTime()> now;
};

class PhotosConnector {
public:
    static constexpr std::string_view manifestVersion = "1";
    static constexpr std::int64_t maximumAlbumsPerApp = 50;

    explicit PhotosConnector(PhotosConnectorParts parts);
    PhotosConnector(const PhotosConnector&) = delete;
    PhotosConnector& operator=(const PhotosConnector&) = delete;

    void setDelegate(std::weak_ptr<PhotosConnectorDelegate> delegate) {
        delegate_ = std::move(delegate);
    }
    std::shared_ptr<PhotosConnectorDelegate> delegate() const { return delegate_.lock(); }

    // Asks the library for its access every time.
    ConnectorManifest manifest();
    // Replaces every app's rules, saves and tells the delegate. Rules that do not read as
    // PhotosRules drop the rules in force instead: no app may use Photos until a frame that reads
    // arrives.
    void setPolicies(const ConnectorPoliciesFrame<JSONValue>& frame);
    void setPolicies(const ConnectorPoliciesFrame<PhotosRules>& frame);
    ConnectorLocalStatus localStatus() const { return {}; }
    ResultFrame handle(const CallFrame& frame);

    // ---- new photos (PhotosEvents.cpp) ----

    // One photo.added event per photo inserted since the saved change token that some app may
    // see, oldest first: saved in the outbox, then handed to the delegate. The first scan only
    // starts tracking. Never fails: a failed read keeps the token for the next scan.
    std::vector<EventFrame> scanForNewPhotos();
    // Hands the outbox's events after `afterEventId` (all of them when it is absent or unknown)
    // to the delegate again and answers them.
    std::vector<EventFrame> replayEvents(const std::optional<std::string>& afterEventId);
    // Drops that event and every one before it from the outbox; saves either way.
    void acknowledgeEvent(const std::string& eventId);

    PhotoLibrary& library() const { return *parts_.library; }
    PhotosStateStore& store() const { return *parts_.store; }
    PhotoContentIndex* contentIndex() const { return parts_.contentIndex.get(); }
    PhotoTime now() const { return parts_.now(); }
    // Local identifiers of images this connector saved; the new-photo scan skips them.
    std::set<std::string>& savedByConnector() { return savedByConnector_; }

    // ---- shared by the tools ----

    // The checks, the decoding, the tool and the encoding; throws ConnectorError,
    // PhotoLibraryError or any other error.
    JSONObject runTool(const CallFrame& frame);
    PhotosScope makeScope(const HeldPolicy<PhotosRules>& policy, const std::string& agentId);
    // SEND_NOT_ALLOWED unless the app may write and every rule set has `rule`.
    static void requireWritePermission(const PhotosScope& scope, bool PhotosRules::*rule,
                                       std::string_view verb);
    // The local identifiers of the photos a change names, first occurrences in request order;
    // each must open, exist and be visible to the app, and there must be 1 to `cap` of them.
    std::vector<std::string> resolveWritablePhotos(const std::vector<std::string>& photoIds,
                                                   PhotosScope& scope, std::int64_t cap);
    // RATE_LIMITED when `count` more changes would pass the app's daily allowance.
    void checkDailyChanges(std::int64_t count, const std::string& agentId,
                           const PhotosScope& scope);
    // Logs `count` changes of the app now and saves.
    void recordChange(std::int64_t count, const std::string& agentId);
    static ConnectorError connectorError(const PhotoLibraryError& error);
    PhotoSummary photoSummary(const LibraryAsset& asset, const PhotosScope& scope) const;
    // The clock in whole milliseconds since 1970.
    std::int64_t nowMilliseconds() const;
    // Seconds as whole milliseconds, halves away from zero, saturating at the 64-bit ends.
    static std::int64_t wholeMilliseconds(PhotoTime seconds);

    // ---- reading (PhotosSearch.cpp) ----
    SearchPhotosResult handleSearchPhotos(PhotosScope& scope,
                                          const SearchPhotosArguments& arguments);
    ListAlbumsResult handleListAlbums(PhotosScope& scope, const ListAlbumsArguments& arguments);
    ListAlbumsResult handleListAllAlbums(const ListAlbumsArguments& arguments);

    // ---- viewing (PhotosViewing.cpp) ----

    // One distinct identifier an app asked for: its photo when it was found and the app may see
    // it, else why it is left out.
    struct Requested {
        std::string photoId;  // exactly as the app sent it
        std::optional<LibraryAsset> asset;
        std::optional<SkippedPhoto> refusal;  // present exactly when `asset` is absent
    };
    // The distinct identifiers (first occurrences, in request order) with their photos, hidden
    // photos included in the look-up. INVALID_ARGUMENT when none is named or more than `limit`
    // distinct ones are, with `tooManyMessage`.
    std::vector<Requested> resolveRequested(const std::vector<std::string>& photoIds,
                                            PhotosScope& scope, std::int64_t limit,
                                            const std::string& tooManyMessage);
    // The six image threads, made on first use.
    PhotoWorkers& workers();

    // ---- the tools of the other files ----
    ViewPhotosResult handleViewPhotos(PhotosScope& scope, const ViewPhotosArguments& arguments);
    GetPhotosResult handleGetPhotos(PhotosScope& scope, const GetPhotosArguments& arguments);
    PhotoDetailsResult handlePhotoDetails(PhotosScope& scope,
                                          const PhotoDetailsArguments& arguments);
    ViewVideoResult handleViewVideo(PhotosScope& scope, const ViewVideoArguments& arguments);
    ReadNewPhotosResult handleReadNewPhotos(PhotosScope& scope, const std::string& agentId,
                                            const ReadNewPhotosArguments& arguments);
    CreateAlbumResult handleCreateAlbum(PhotosScope& scope, const std::string& agentId,
                                        const CreateAlbumArguments& arguments);
    AddToAlbumResult handleAddToAlbum(PhotosScope& scope, const std::string& agentId,
                                      const AddToAlbumArguments& arguments);
    PhotosChangeResult handleRemoveFromAlbum(PhotosScope& scope, const std::string& agentId,
                                             const AddToAlbumArguments& arguments);
    PhotosChangeResult handleRenameAlbum(PhotosScope& scope, const std::string& agentId,
                                         const RenameAlbumArguments& arguments);
    PhotosChangeResult handleDeleteAlbum(PhotosScope& scope, const std::string& agentId,
                                         const DeleteAlbumArguments& arguments);
    PhotosChangeResult handleSetPhotoInfo(PhotosScope& scope, const std::string& agentId,
                                          const SetPhotoInfoArguments& arguments);
    SaveImageResult handleSaveImage(PhotosScope& scope, const std::string& agentId,
                                    const SaveImageArguments& arguments);
    PhotosChangeResult handleEditPhoto(PhotosScope& scope, const std::string& agentId,
                                       const EditPhotoArguments& arguments);

private:
    PhotosChangeResult changePhotos(
        PhotosScope& scope, const std::string& agentId, const std::vector<std::string>& photoIds,
        bool PhotosRules::*rule, std::string_view verb, std::int64_t cap,
        const std::function<void(const std::vector<std::string>&)>& change);

    PhotosConnectorParts parts_;
    std::weak_ptr<PhotosConnectorDelegate> delegate_;
    std::set<std::string> savedByConnector_;
    std::once_flag workersMade_;
    std::unique_ptr<PhotoWorkers> workers_;
};

}  // namespace orvell::photos
