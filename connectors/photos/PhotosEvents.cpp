// New photos: the scan that raises photo.added events, their outbox, and read_new_photos.

#include <algorithm>
#include <limits>

#include "connectors/photos/PhotosConnector.hpp"

namespace orvell::photos {

namespace {

constexpr std::int64_t kOutboxAgeMilliseconds = 604'800'000;  // 7 days
constexpr std::size_t kReadNewPhotosLimit = 50;

// The key of the orderings: the creation date, or a date before every real one.
double orderKey(const LibraryAsset& asset) {
    return asset.creationDate ? *asset.creationDate : -std::numeric_limits<double>::infinity();
}

}  // namespace

// Asks the library what was added since the saved token, drops the connector's own saves and
// whatever no reading app may see, and turns the rest into events. The events go into the outbox
// together with the new token, and then to the delegate. An early return leaves the token as it
// was, so the same span is asked for again.
std::vector<EventFrame> PhotosConnector::scanForNewPhotos() {
    try {
        if (!allowsTools(library().authorization())) {
            return {};
        }
        // This is a copy: the policies, key and token used below stay the same even though the
        // store is updated further down.
        const PhotosConnectorState state = store().state();
        // The first scan just records where the library stands now, so photos already there raise
        // no events. If no token is to be had, the next scan tries again.
        if (!state.changeToken) {
            if (std::optional<ChangeToken> token = library().currentChangeToken()) {
                store().update([&](PhotosConnectorState& saved) { saved.changeToken = *token; });
            }
            return {};
        }
        InsertedAssets inserted;
        try {
            inserted = library().insertedAssets(*state.changeToken);
        } catch (...) {
            return {};  // asked again from the same token next time
        }
        std::vector<std::string> fresh;
        // Filtering finishes before anything is erased, so an id listed twice is recognised both
        // times. Erasing then keeps the set from growing with ids that have been dealt with.
        for (const std::string& local : inserted.localIdentifiers) {
            if (!savedByConnector_.contains(local)) {
                fresh.push_back(local);
            }
        }
        for (const std::string& local : inserted.localIdentifiers) {
            savedByConnector_.erase(local);
        }

        std::vector<PhotosScope> readers;
        for (const HeldPolicy<PhotosRules>& policy : state.policies.effectivePolicies()) {
            if (policy.canRead()) {
                readers.push_back(makeScope(policy, policy.agentId));
            }
        }
        std::vector<LibraryAsset> kept;
        // With no fresh photos or no app that may read, the lookup is skipped, but the token still
        // moves on below. Photos added while no app could read are therefore not announced later.
        if (!fresh.empty() && !readers.empty()) {
            for (const LibraryAsset& asset : library().assets(fresh, true)) {
                // One app that may see the photo is enough, and the break keeps it from being
                // added once per app.
                for (PhotosScope& scope : readers) {
                    if (scope.canSeeAsset(asset)) {
                        kept.push_back(asset);
                        break;
                    }
                }
            }
        }
        // Oldest first, with undated photos ahead of all others; equal dates keep the library's
        // order.
        std::stable_sort(
            kept.begin(), kept.end(),
            [](const LibraryAsset& a, const LibraryAsset& b) { return orderKey(a) < orderKey(b); });

        const PhotoIdentifierCodec codec(state.identifierKey);
        const std::int64_t now = nowMilliseconds();
        std::vector<EventFrame> events;
        for (const LibraryAsset& asset : kept) {
            EventFrame event;
            event.connector = ConnectorID::photos;
            event.name = std::string(PhotosEvent::photoAdded);
            // The event id is the photo's public id, so the library's local identifier does not
            // appear in the event.
            event.eventId = codec.photoId(asset.localIdentifier);
            event.occurredAtMilliseconds =
                asset.creationDate ? wholeMilliseconds(*asset.creationDate) : now;
            event.data = JSONObject::fromMembers({{"photoId", JSONValue(event.eventId)}});
            events.push_back(std::move(event));
        }

        // Kept while younger than 7 days; compared with the cutoff, never subtracted from.
        const std::int64_t cutoff =
            now < std::numeric_limits<std::int64_t>::min() + kOutboxAgeMilliseconds
                ? std::numeric_limits<std::int64_t>::min()
                : now - kOutboxAgeMilliseconds;
        // Token and events change in one update; apart, a failure between them could lose photos
        // or announce them twice. With now at 1,000,000,000 the cutoff is 395,200,000, and an
        // event at exactly that time goes. Old events are removed before the new ones are added,
        // so this scan's own events are not dropped for age here.
        store().update([&](PhotosConnectorState& saved) {
            saved.changeToken = inserted.token;
            std::erase_if(saved.outbox, [&](const EventFrame& event) {
                return event.occurredAtMilliseconds <= cutoff;
            });
            saved.outbox.insert(saved.outbox.end(), events.begin(), events.end());
            // The oldest entries at the front make room: with 503 events, the first 3 go.
            if (saved.outbox.size() > PhotosConnectorState::maximumOutbox) {
                saved.outbox.erase(saved.outbox.begin(),
                                   saved.outbox.end() - static_cast<std::ptrdiff_t>(
                                                            PhotosConnectorState::maximumOutbox));
            }
        });
        // The delegate hears of events after they are in the outbox, so an event it misses can
        // still be replayed.
        if (const auto told = delegate()) {
            for (const EventFrame& event : events) {
                told->connectorDidEmitEvent(event);
            }
        }
        return events;
    } catch (...) {
        return {};  // the scan never fails; the next one asks again
    }
}

// Sends again what follows the given event. Without an id, or with one no longer in the outbox,
// the whole outbox is sent, so a receiver must cope with events it has already seen. Nothing is
// removed here; that is left to acknowledgeEvent.
std::vector<EventFrame> PhotosConnector::replayEvents(
    const std::optional<std::string>& afterEventId) {
    const std::vector<EventFrame> outbox = store().state().outbox;
    auto first = outbox.begin();
    if (afterEventId) {
        const auto found = std::find_if(outbox.begin(), outbox.end(), [&](const EventFrame& event) {
            return event.eventId == *afterEventId;
        });
        if (found != outbox.end()) {
            first = found + 1;
        }
    }
    std::vector<EventFrame> events(first, outbox.end());
    if (const auto told = delegate()) {
        for (const EventFrame& event : events) {
            told->connectorDidEmitEvent(event);
        }
    }
    return events;
}

// Acknowledging an event also removes everything before it in the outbox. An unknown id changes
// nothing, so a repeated acknowledgement does no harm.
void PhotosConnector::acknowledgeEvent(const std::string& eventId) {
    store().update([&](PhotosConnectorState& state) {
        const auto found =
            std::find_if(state.outbox.begin(), state.outbox.end(),
                         [&](const EventFrame& event) { return event.eventId == eventId; });
        if (found != state.outbox.end()) {
            state.outbox.erase(state.outbox.begin(), found + 1);
        }
    });
}

ReadNewPhotosResult PhotosConnector::handleReadNewPhotos(PhotosScope& scope, const std::string&,
                                                         const ReadNewPhotosArguments& arguments) {
    std::vector<std::string> locals;
    // The limit counts positions, not successes: of 60 ids the first 50 are tried, and those that
    // don't decode are passed over without an error or a substitute.
    for (std::size_t i = 0; i < arguments.photoIds.size() && i < kReadNewPhotosLimit; ++i) {
        if (std::optional<std::string> local =
                scope.codec().photoLocalIdentifier(arguments.photoIds[i])) {
            locals.push_back(std::move(*local));
        }
    }
    ReadNewPhotosResult result;
    if (locals.empty()) {
        return result;
    }
    std::vector<LibraryAsset> visible;
    // Visibility is tested again under the calling app's scope, because an event is raised as soon
    // as one app may see the photo, which need not be this one.
    for (const LibraryAsset& asset : library().assets(locals, true)) {
        if (scope.canSeeAsset(asset)) {
            visible.push_back(asset);
        }
    }
    // Newest first, the reverse of the scan's order, so undated photos come last.
    std::stable_sort(
        visible.begin(), visible.end(),
        [](const LibraryAsset& a, const LibraryAsset& b) { return orderKey(a) > orderKey(b); });
    for (const LibraryAsset& asset : visible) {
        result.photos.push_back(photoSummary(asset, scope));
    }
    return result;
}

}  // namespace orvell::photos
