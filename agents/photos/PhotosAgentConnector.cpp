/*
 * Hosts a photo connector together with a background indexer and a library watcher, and controls
 * when their work begins and ends. Calls go down to the connector, while its events and change
 * notices come back up to the agent's hub. The watcher's loop only notices changes; the scans they
 * cause run on the agent's queue. Starting takes effect once, and stopping is final: a flag under
 * a mutex keeps a late permission request from starting the watcher again.
 */
#include "agents/photos/PhotosAgentConnector.hpp"

#include <chrono>

#include "connectors/photos/PhotosDiagnostics.hpp"
#include "connectors/photos/index/TesseractContentAnalyzer.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/files/InotifyFileEventSource.hpp"
#include "platform/system/SystemVersion.hpp"

namespace orvell::photos {

std::shared_ptr<PhotosAgentConnector> PhotosAgentConnector::make(const PhotosAgentPlaces& places,
                                                                 SerialQueue& queue,
                                                                 PhotosAgentSeams seams) {
    // Plain new, because the constructor is private and out of reach for std::make_shared.
    std::shared_ptr<PhotosAgentConnector> hosted(
        new PhotosAgentConnector(places, queue, std::move(seams)));
    // The delegate can be set only once a shared pointer owns the object. It is weak because the
    // host owns the connector, and a strong link back would form a cycle.
    hosted->connector_->setDelegate(std::weak_ptr<PhotosConnectorDelegate>(hosted));
    return hosted;
}

PhotosAgentConnector::PhotosAgentConnector(const PhotosAgentPlaces& places, SerialQueue& queue,
                                           PhotosAgentSeams seams)
    : log_(std::string(OrvellIdentity::photosBundleIdentifier), "xpc"), queue_(queue) {
    library_ = std::make_shared<StandInPhotoLibrary>(places.library);
    contentIndex_ = std::make_shared<PhotoContentIndex>(places.contentIndex);

    analyzer_ = std::move(seams.analyzer);
    // An analyzer passed in is used as it is. Otherwise a ContentAnalysisError leaves analyzer_
    // null and the agent runs on; any other exception leaves the constructor.
    if (!analyzer_) {
        try {
            analyzer_ = std::make_unique<TesseractContentAnalyzer>();
        } catch (const ContentAnalysisError&) {
            // Photos stay searchable by everything but their content.
            log_.error("The text recogniser couldn't be loaded; photos are not indexed");
        }
    }
    conditions_ = std::move(seams.conditions);
    if (!conditions_) {
        conditions_ = std::make_unique<LinuxIndexingConditions>();
    }
    // Without an analyzer indexer_ stays null, which start, stop and indexProgress each test for.
    // The four parts are passed by reference and are declared before indexer_ in the class, so
    // they are destroyed after it.
    if (analyzer_) {
        indexer_ =
            std::make_unique<ContentIndexer>(*library_, *contentIndex_, *analyzer_, *conditions_);
    }

    PhotosConnectorParts parts;
    parts.library = library_;
    parts.store = std::make_shared<PhotosStateStore>(places.state);
    parts.contentIndex = contentIndex_;
    // Capturing `this` works because connector_ is a member and goes away with the host. indexer_
    // is looked up at each call, not copied here.
    parts.indexProgress = [this] { return indexProgress(); };
    // Time is given as seconds since the epoch with the fraction kept: 1500 milliseconds after it
    // is 1.5.
    parts.now = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    connector_ = std::make_unique<PhotosConnector>(std::move(parts));

    // The two seams count only as a pair. If just one is given it is ignored, and the agent makes
    // its own loop and its own event source.
    if (seams.watcherLoop != nullptr && seams.fileEvents != nullptr) {
        watcherLoop_ = seams.watcherLoop;
    } else {
        ownLoop_ = std::make_unique<AsioLoop>();
        ownEvents_ = std::make_unique<InotifyFileEventSource>();
        watcherLoop_ = ownLoop_.get();
        // Filling the empty seam lets the watcher be built by the same code in both cases.
        seams.fileEvents = ownEvents_.get();
    }
    // Each wake queues a scan on the agent's queue; its events leave through the delegate. The
    // watcher is gone before the queue closes, and the connector outlives the queue's work.
    watcher_ = PhotoLibraryWatcher::make(
        library_->catalogFile(), *watcherLoop_, *seams.fileEvents,
        [library = library_] { return library->authorization(); },
        [this] { queue_.post([this] { connector_->scanForNewPhotos(); }); });
}

// Destroying a std::thread that is still joinable ends the program, so the loop's thread has to be
// joined before the members go.
PhotosAgentConnector::~PhotosAgentConnector() {
    stop();
}

void PhotosAgentConnector::start() {
    {
        std::lock_guard lock(watcherMutex_);
        // A second start does nothing, and neither does a start after a stop, so the thread below
        // is created at most once.
        if (started_ || stopping_) {
            return;
        }
        started_ = true;
    }
    if (ownLoop_) {
        // The thread uses a raw pointer to the loop, which stays valid because stop joins the
        // thread before ownLoop_ is destroyed.
        watcherThread_ = std::thread([loop = ownLoop_.get()] { loop->run(); });
    }
    // startWatcher locks watcherMutex_ itself. The mutex is not recursive, so the block above has
    // to release it first.
    startWatcher();
    if (indexer_) {
        indexer_->start();
    }
}

void PhotosAgentConnector::startWatcher() {
    // The flag is tested and the watcher started under one lock, so a stop can't slip in between.
    // Once stopping_ is set, this method no longer touches watcher_, which stop then resets
    // without the lock.
    std::lock_guard lock(watcherMutex_);
    if (!stopping_ && watcher_) {
        watcher_->start();
    }
}

void PhotosAgentConnector::stop() {
    {
        std::lock_guard lock(watcherMutex_);
        // A repeated call returns here, which lets the destructor call stop after the agent has
        // already done so.
        if (stopping_) {
            return;
        }
        // The lock is held just long enough to set the flag. A permission request that arrives
        // during the join below then sees the flag and returns, instead of waiting for the thread
        // to end.
        stopping_ = true;
    }
    // Ends a sleep at once and cuts an analysis short; the thread is joined with the indexer.
    if (indexer_) {
        indexer_->stop();
    }
    // True only when start ran with the agent's own loop, so ownLoop_ is not null inside this
    // branch.
    if (watcherThread_.joinable()) {
        // The watcher closes its watches on its loop, which ends after.
        ownLoop_->post([this, loop = ownLoop_.get()] {
            watcher_.reset();
            // The loop's stop is posted and not called directly, so that work the reset has just
            // queued on the loop gets its turn first.
            loop->post([loop] { loop->stop(); });
        });
        // Once this returns, the watcher is gone and can queue no more scans.
        watcherThread_.join();
    } else {
        // Never started, or on the tests' loop, whose thread is the one that stops the agent.
        watcher_.reset();
    }
}

std::optional<ContentIndexProgress> PhotosAgentConnector::indexProgress() const {
    // nullopt means that there is no indexer at all, which differs from an indexer that has made
    // no progress yet.
    if (!indexer_) {
        return std::nullopt;
    }
    return indexer_->progress();
}

ConnectorManifest PhotosAgentConnector::manifest() {
    return connector_->manifest();
}

void PhotosAgentConnector::setPolicies(ConnectorPoliciesFrame<PhotosRules> frame) {
    // A frame for another connector drops the rules in force rather than keeping them.
    if (frame.connector != ConnectorID::photos) {
        frame = ConnectorPoliciesFrame<PhotosRules>{ConnectorID::photos, {}};
    }
    connector_->setPolicies(frame);
}

void PhotosAgentConnector::handle(CallFrame call, ResultCompletion done) {
    // The completion runs before this method returns, on the thread that made the call.
    done(connector_->handle(call));
}

std::vector<DiagnosticCheck> PhotosAgentConnector::diagnostics() {
    return PhotosDiagnostics::run(connector_->library(), indexProgress(), connector_.get(),
                                  SystemVersion::current());
}

std::vector<EventFrame> PhotosAgentConnector::replayEvents(
    const std::optional<std::string>& afterEventId) {
    return connector_->replayEvents(afterEventId);
}

void PhotosAgentConnector::acknowledgeEvent(const std::string& eventId) {
    connector_->acknowledgeEvent(eventId);
}

ConnectorLocalStatus PhotosAgentConnector::localStatus() {
    return connector_->localStatus();
}

PermissionStatus PhotosAgentConnector::requestPermission(std::optional<PermissionKind> kind) {
    // A request without a kind also ends here, as an empty optional is unequal to any value.
    if (kind != PermissionKind::photos) {
        return PermissionStatus::unknown;
    }
    // The watcher is started below whatever the answer is, and after a stop that start does
    // nothing.
    const PhotosAuthorization answer = connector_->library().requestAuthorization();
    // Once access exists the watcher begins to watch the library; before, only its poll runs.
    startWatcher();
    return permissionStatus(answer);
}

void PhotosAgentConnector::connectorDidChange() {
    if (const std::shared_ptr<ConnectorDelegate> hub = delegate()) {
        hub->connectorDidChange();
    }
}

void PhotosAgentConnector::connectorDidEmitEvent(const EventFrame& event) {
    // The local shared pointer keeps the hub alive until the call returns. With no hub attached,
    // the event is not passed on from here.
    if (const std::shared_ptr<ConnectorDelegate> hub = delegate()) {
        hub->connectorDidEmitEvent(event);
    }
}

}  // namespace orvell::photos
