#pragma once

// The Photos connector as the Photos agent hosts it, built in this order: one stand-in photo
// library, shared by the connector and the indexer; the content index; the content indexer with
// the text recogniser and this machine's indexing conditions; the state store; the connector (the
// indexer's progress, the system clock); the library watcher; then the delegate, which hands
// events and changes to the agent's hub.
//
// `start` starts the watcher, then the indexer. The watcher runs on a loop of its own; each wake
// queues a scan for new photos on the agent's serial queue, where the tools run, so a scan never
// overlaps a call. `stop` ends the watcher and stops the indexer, cutting short a sleep or an
// analysis in progress, so the agent ends promptly.
//
// Permission requests: PHOTOS asks for access to the library (on the shared pool) and starts the
// watcher again, so it watches once access exists; any other kind is UNKNOWN and changes nothing.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/HostedConnector.hpp"
#include "connectors/photos/PhotoContentIndex.hpp"
#include "connectors/photos/PhotoLibraryWatcher.hpp"
#include "connectors/photos/PhotosConnector.hpp"
#include "connectors/photos/PhotosStateStore.hpp"
#include "connectors/photos/index/ContentIndexer.hpp"
#include "connectors/photos/index/IndexingConditions.hpp"
#include "connectors/photos/index/PhotoContentAnalyzing.hpp"
#include "connectors/photos/standin/StandInPhotoLibrary.hpp"
#include "kit/protocol/policy/PhotosRules.hpp"
#include "platform/logging/Logger.hpp"
#include "platform/runtime/AsioLoop.hpp"
#include "platform/runtime/SerialQueue.hpp"

namespace orvell {
class FileEventSource;
}

namespace orvell::photos {

struct PhotosAgentPlaces {
    std::filesystem::path library = StandInPhotoLibrary::defaultFolder();
    std::filesystem::path contentIndex = PhotoContentIndex::defaultURL();
    std::filesystem::path state = PhotosStateStore::defaultURL();
};

// What tests put in place of this machine's own parts; the program leaves every one empty.
struct PhotosAgentSeams {
    // The watcher's loop and file events (both or neither). None: a loop on a thread of the
    // agent's own, and inotify.
    MainLoop* watcherLoop = nullptr;
    FileEventSource* fileEvents = nullptr;
    // None: the text recogniser (no indexer runs when it can't be loaded).
    std::unique_ptr<PhotoContentAnalyzing> analyzer;
    // None: this machine's power, heat and idle state.
    std::unique_ptr<IndexingConditions> conditions;
};

class PhotosAgentConnector final : public HostedConnector<PhotosRules>,
                                   public PhotosConnectorDelegate,
                                   public std::enable_shared_from_this<PhotosAgentConnector> {
public:
    // Builds the connector; the watcher's scans run on `queue`, which outlives `stop`.
    static std::shared_ptr<PhotosAgentConnector> make(const PhotosAgentPlaces& places,
                                                      SerialQueue& queue,
                                                      PhotosAgentSeams seams = {});
    ~PhotosAgentConnector() override;

    PhotosConnector& connector() const { return *connector_; }
    StandInPhotoLibrary& library() const { return *library_; }
    // None when the text recogniser could not be loaded.
    ContentIndexer* indexer() const { return indexer_.get(); }
    // For tests that run the watcher's loop themselves, on that loop's thread.
    PhotoLibraryWatcher& watcher() const { return *watcher_; }

    void start() override;
    void stop() override;

    ConnectorManifest manifest() override;
    void setPolicies(ConnectorPoliciesFrame<PhotosRules> frame) override;
    void handle(CallFrame call, ResultCompletion done) override;
    std::vector<DiagnosticCheck> diagnostics() override;
    std::vector<EventFrame> replayEvents(const std::optional<std::string>& afterEventId) override;
    void acknowledgeEvent(const std::string& eventId) override;
    ConnectorLocalStatus localStatus() override;
    PermissionStatus requestPermission(std::optional<PermissionKind> kind) override;

    // PhotosConnectorDelegate
    void connectorDidChange() override;
    void connectorDidEmitEvent(const EventFrame& event) override;

private:
    PhotosAgentConnector(const PhotosAgentPlaces& places, SerialQueue& queue,
                         PhotosAgentSeams seams);

    std::optional<ContentIndexProgress> indexProgress() const;
    // Starts the watcher unless the agent is stopping; from any thread.
    void startWatcher();

    Logger log_;
    SerialQueue& queue_;
    std::shared_ptr<StandInPhotoLibrary> library_;
    std::shared_ptr<PhotoContentIndex> contentIndex_;
    std::unique_ptr<PhotoContentAnalyzing> analyzer_;
    std::unique_ptr<IndexingConditions> conditions_;
    std::unique_ptr<ContentIndexer> indexer_;
    std::unique_ptr<PhotosConnector> connector_;

    // The watcher, its loop and its file events: the agent's own unless tests gave theirs.
    std::unique_ptr<AsioLoop> ownLoop_;
    std::unique_ptr<FileEventSource> ownEvents_;
    MainLoop* watcherLoop_ = nullptr;
    std::thread watcherThread_;
    std::shared_ptr<PhotoLibraryWatcher> watcher_;
    // Guards `stopping_` and every start of the watcher against the stop.
    std::mutex watcherMutex_;
    bool started_ = false;
    bool stopping_ = false;
};

}  // namespace orvell::photos
