/*
 * Answers the agent's call frames: runTool picks the tool and builds a scope for the app from the
 * saved state, a handler does the work, and `handle` turns the outcome or the exception into a
 * result frame. The store is what calls share: policies, the albums each app made, the identifier
 * key and the change log. Tools that change photos through changePhotos keep one order:
 * permission, identifiers, daily allowance, library change, log entry. The log comes last so that
 * a change that failed costs the app nothing. The helpers for these steps also serve the album
 * tools.
 */
#include "connectors/photos/PhotosConnector.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "kit/protocol/connector/ToolCoding.hpp"
#include "platform/state/StampCounter.hpp"

namespace orvell::photos {

namespace {

// One text for two error kinds: runTool sends it as a refusal to write or as hidden by rules,
// depending on the tool.
constexpr const char* kNoRulesMessage = "This Mac has no Photos rules for this app.";

// Keeps the fraction of a second. This clock follows the system time, so a later reading can be
// smaller than an earlier one if the time is set back.
PhotoTime wallClock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Milliseconds since 1970, halves away from zero, saturating at the 64-bit ends.
std::int64_t wholeMillisecondsOf(PhotoTime seconds) {
    const double milliseconds = seconds * 1000.0;
    // This is 2 to the power 63, one more than the largest 64-bit value. A double can't hold that
    // largest value exactly, so the test compares with this number and includes equality.
    constexpr double limit = 9223372036854775808.0;
    // NaN compares false with everything, so it would slip past both range tests and reach
    // llround, whose result is then unspecified.
    if (std::isnan(milliseconds)) {
        return 0;
    }
    if (milliseconds >= limit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (milliseconds <= -limit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    // In range by now, as llround requires. 1.5625 seconds is 1562.5 milliseconds and gives 1563;
    // -1.5625 seconds gives -1563.
    return std::llround(milliseconds);
}

}  // namespace

// The library and the store must be present, since library() and store() dereference them
// unchecked. The content index may be null.
PhotosConnector::PhotosConnector(PhotosConnectorParts parts) : parts_(std::move(parts)) {
    // now() calls the function without a test, and calling an empty std::function throws, so a
    // clock is put in place here once.
    if (!parts_.now) {
        parts_.now = wallClock;
    }
}

ConnectorManifest PhotosConnector::manifest() {
    // Read once, so that the state and the permission entry of one manifest can't disagree.
    const PhotosAuthorization access = library().authorization();
    ConnectorManifest manifest;
    manifest.id = ConnectorID::photos;
    manifest.name = "Photos";
    manifest.version = std::string(manifestVersion);
    manifest.state = allowsTools(access) ? ConnectorState::ready : ConnectorState::needsPermission;
    manifest.permissions.push_back(ConnectorPermission{PermissionKind::photos,
                                                       authorizationScope(access), std::nullopt,
                                                       permissionStatus(access)});
    // Taken from the enumeration, whose raw values runTool also parses, so a new tool is announced
    // without a change here. The tools are listed even while the permission is missing; the state
    // tells that they can't run yet.
    for (PhotosTool tool : allCases<PhotosTool>()) {
        manifest.tools.emplace_back(rawValue(tool));
    }
    manifest.events.emplace_back(PhotosEvent::photoAdded);
    return manifest;
}

void PhotosConnector::setPolicies(const ConnectorPoliciesFrame<JSONValue>& frame) {
    std::optional<ConnectorPoliciesFrame<PhotosRules>> decoded;
    try {
        decoded = frame.decodingRules<PhotosRules>();
    } catch (const std::exception&) {
        // Rules that may have narrowed what an app may do cannot be read: no app keeps rules it
        // may no longer have.
        decoded = ConnectorPoliciesFrame<PhotosRules>{ConnectorID::photos, {}};
    }
    // The empty frame of the failure case takes the same path as a good one, so dropping the rules
    // is saved and announced too.
    setPolicies(*decoded);
}

void PhotosConnector::setPolicies(const ConnectorPoliciesFrame<PhotosRules>& frame) {
    // Saved before the delegate hears of it, so a delegate that asks back at once finds the new
    // rules.
    store().update([&](PhotosConnectorState& state) { state.policies.apply(frame.agents); });
    // `told` keeps the delegate alive for the length of the call. With none set, or one already
    // gone, the rules are saved all the same.
    if (const auto told = delegate()) {
        told->connectorDidChange();
    }
}

ResultFrame PhotosConnector::handle(const CallFrame& frame) {
    // Declared outside the try so that each handler only fills it in and one return builds the
    // failed frame, with the same call id as a success.
    ConnectorFailure failure;
    try {
        // Decoding the arguments and encoding the result both happen inside runTool, so their
        // errors are caught here as well.
        return ResultFrame{frame.id, CallOutcome::success(runTool(frame))};
    } catch (const ConnectorError& error) {
        // The specific handlers must stay above the one for std::exception, which would otherwise
        // take any error derived from it and report it as internal.
        failure = error.failure();
    } catch (const PhotoLibraryError& error) {
        failure = connectorError(error).failure();
    } catch (const std::exception& error) {
        failure = ConnectorError::internalError(error.what()).failure();
    } catch (...) {
        // Something thrown that isn't a std::exception has no message to pass on, hence the fixed
        // text.
        failure = ConnectorError::internalError("An unexpected error happened.").failure();
    }
    return ResultFrame{frame.id, CallOutcome::failure(std::move(failure))};
}

// The order of the checks decides which error an app sees: arguments are decoded only after the
// rules have let it in, so an app without rules hears about the rules, not about a bad argument.
JSONObject PhotosConnector::runTool(const CallFrame& frame) {
    const std::optional<PhotosTool> tool = fromRawValue<PhotosTool>(frame.tool);
    if (!tool) {
        throw ConnectorError::invalidArgument("Photos has no tool named " + frame.tool + ".");
    }
    // Asked on each call, because the user can withdraw access while the agent runs.
    if (!allowsTools(library().authorization())) {
        throw ConnectorError::needsPermission(
            "Orvell Photos needs access to Photos (System Settings › Privacy & Security › "
            "Photos).");
    }
    // A call without an app has no rules to apply and no scope, so just the album list is served,
    // by a handler that takes neither.
    if (!frame.agent) {
        if (*tool == PhotosTool::listAlbums) {
            return encodeToolResult(
                handleListAllAlbums(decodeToolArguments<ListAlbumsArguments>(frame)));
        }
        throw ConnectorError::invalidArgument(frame.tool + " needs an app.");
    }
    const std::string& agentId = frame.agent->agentId;
    const std::optional<HeldPolicy<PhotosRules>> policy =
        store().state().policies.effective(agentId);
    // No policy at all: a tool that writes is told it may not, a tool that reads is told the rules
    // hide Photos.
    if (!policy) {
        throw isWrite(*tool) ? ConnectorError::sendNotAllowed(kNoRulesMessage)
                             : ConnectorError::hiddenByRules(kNoRulesMessage);
    }
    // A policy without rule sets grants nothing, so it is treated like access that is off, for
    // reading and writing alike.
    if (policy->access == AccessLevel::off || policy->ruleSets.empty()) {
        throw ConnectorError::hiddenByRules("This app may not see Photos.");
    }
    // Made once per call and passed by reference, so all steps of a tool judge by the same rules,
    // albums and time.
    PhotosScope scope = makeScope(*policy, agentId);
    // There is no default case, so compilers that warn about unhandled enumerators point here when
    // a tool is added. Handlers that also take the app's identifier need it for state kept per
    // app.
    switch (*tool) {
        case PhotosTool::listAlbums:
            return encodeToolResult(
                handleListAlbums(scope, decodeToolArguments<ListAlbumsArguments>(frame)));
        case PhotosTool::searchPhotos:
            return encodeToolResult(
                handleSearchPhotos(scope, decodeToolArguments<SearchPhotosArguments>(frame)));
        case PhotosTool::viewPhotos:
            return encodeToolResult(
                handleViewPhotos(scope, decodeToolArguments<ViewPhotosArguments>(frame)));
        case PhotosTool::getPhotos:
            return encodeToolResult(
                handleGetPhotos(scope, decodeToolArguments<GetPhotosArguments>(frame)));
        case PhotosTool::getPhotoDetails:
            return encodeToolResult(
                handlePhotoDetails(scope, decodeToolArguments<PhotoDetailsArguments>(frame)));
        case PhotosTool::viewVideo:
            return encodeToolResult(
                handleViewVideo(scope, decodeToolArguments<ViewVideoArguments>(frame)));
        case PhotosTool::readNewPhotos:
            return encodeToolResult(handleReadNewPhotos(
                scope, agentId, decodeToolArguments<ReadNewPhotosArguments>(frame)));
        case PhotosTool::createAlbum:
            return encodeToolResult(handleCreateAlbum(
                scope, agentId, decodeToolArguments<CreateAlbumArguments>(frame)));
        case PhotosTool::addToAlbum:
            return encodeToolResult(
                handleAddToAlbum(scope, agentId, decodeToolArguments<AddToAlbumArguments>(frame)));
        case PhotosTool::removeFromAlbum:
            return encodeToolResult(handleRemoveFromAlbum(
                scope, agentId, decodeToolArguments<AddToAlbumArguments>(frame)));
        case PhotosTool::renameAlbum:
            return encodeToolResult(handleRenameAlbum(
                scope, agentId, decodeToolArguments<RenameAlbumArguments>(frame)));
        case PhotosTool::deleteAlbum:
            return encodeToolResult(handleDeleteAlbum(
                scope, agentId, decodeToolArguments<DeleteAlbumArguments>(frame)));
        case PhotosTool::setFavorite: {
            const auto arguments = decodeToolArguments<SetFavoriteArguments>(frame);
            // The lambda captures local variables by reference, which holds because changePhotos
            // calls it before returning. It gets the opened, distinct local identifiers, not the
            // ones in the arguments.
            return encodeToolResult(changePhotos(scope, agentId, arguments.photoIds,
                                                 &PhotosRules::allowFavorites, "mark favorites",
                                                 100, [&](const std::vector<std::string>& ids) {
                                                     library().setFavorite(ids, arguments.favorite);
                                                 }));
        }
        case PhotosTool::hidePhotos: {
            const auto arguments = decodeToolArguments<HidePhotosArguments>(frame);
            // Hiding and showing again share this path and the allowHide rule; `arguments.hidden`
            // says which one it is.
            return encodeToolResult(changePhotos(scope, agentId, arguments.photoIds,
                                                 &PhotosRules::allowHide, "hide photos", 100,
                                                 [&](const std::vector<std::string>& ids) {
                                                     library().setHidden(ids, arguments.hidden);
                                                 }));
        }
        case PhotosTool::setPhotoInfo:
            return encodeToolResult(handleSetPhotoInfo(
                scope, agentId, decodeToolArguments<SetPhotoInfoArguments>(frame)));
        case PhotosTool::saveImage:
            return encodeToolResult(
                handleSaveImage(scope, agentId, decodeToolArguments<SaveImageArguments>(frame)));
        case PhotosTool::editPhoto:
            return encodeToolResult(
                handleEditPhoto(scope, agentId, decodeToolArguments<EditPhotoArguments>(frame)));
        case PhotosTool::deletePhotos: {
            const auto arguments = decodeToolArguments<DeletePhotosArguments>(frame);
            // Uses the same allowDelete rule as deleting an album, but takes its cap from the
            // arguments' type instead of the 100 used above.
            return encodeToolResult(changePhotos(
                scope, agentId, arguments.photoIds, &PhotosRules::allowDelete, "delete photos",
                DeletePhotosArguments::maximumCount,
                [&](const std::vector<std::string>& ids) { library().deleteAssets(ids); }));
        }
    }
    // Reached only if `tool` holds a value outside the enumerators; every case above returns.
    throw ConnectorError::invalidArgument("Photos has no tool named " + frame.tool + ".");
}

PhotosScope PhotosConnector::makeScope(const HeldPolicy<PhotosRules>& policy,
                                       const std::string& agentId) {
    // A copy of the state, so the key and the album list come from the same moment and no later
    // update alters them under the scope.
    const PhotosConnectorState state = store().state();
    std::set<std::string> created;
    // An app that never made an album has no entry and gets an empty set. The look-up uses find
    // because the copy is const and indexing would have to insert.
    if (const auto found = state.createdAlbums.find(agentId); found != state.createdAlbums.end()) {
        created.insert(found->second.begin(), found->second.end());
    }
    // The clock is read here once and the scope keeps that time for the whole call.
    return PhotosScope(policy, PhotoIdentifierCodec(state.identifierKey), library(),
                       std::move(created), now());
}

// `rule` is a pointer to a member, so one function serves each permission flag. `verb` has to
// complete the sentence below: "hide photos" gives "The user hasn't let this app hide photos."
void PhotosConnector::requireWritePermission(const PhotosScope& scope, bool PhotosRules::*rule,
                                             std::string_view verb) {
    // Tested first, so an app that may only read gets the general refusal and isn't told to ask
    // for a single permission.
    if (!scope.policy().canWrite()) {
        throw ConnectorError::sendNotAllowed("The user's rules don't let this app change Photos.");
    }
    if (!scope.allowsWrite(rule)) {
        throw ConnectorError::sendNotAllowed("The user hasn't let this app " + std::string(verb) +
                                             ". They can allow it in Orvell.");
    }
}

std::vector<std::string> PhotosConnector::resolveWritablePhotos(
    const std::vector<std::string>& photoIds, PhotosScope& scope, std::int64_t cap) {
    std::vector<std::string> locals;
    // Duplicates are found by local identifier, not by the text the app sent, so two texts that
    // open to one photo count once. The vector beside it keeps the request order, which a set
    // would lose.
    std::set<std::string> seen;
    for (const std::string& id : photoIds) {
        std::optional<std::string> local = scope.codec().photoLocalIdentifier(id);
        if (!local) {
            throw ConnectorError::notFound(id + " isn't a photo on this Mac.");
        }
        // insert copies the string into the set, so moving it into the vector afterwards is fine.
        if (seen.insert(*local).second) {
            locals.push_back(std::move(*local));
        }
    }
    // Tested after duplicates are gone: a, b, a is 2 photos and passes a cap of 2.
    if (locals.empty() || static_cast<std::int64_t>(locals.size()) > cap) {
        throw ConnectorError::invalidArgument("Name 1 to " + std::to_string(cap) + " photos.");
    }
    const std::vector<LibraryAsset> assets = library().assets(locals, true);
    // Comparing sizes works because `locals` has no duplicates: 3 asked for and 2 answered means
    // one is missing. It can't tell which, so the message names none.
    if (assets.size() != locals.size()) {
        throw ConnectorError::notFound("Some of those photos aren't on this Mac.");
    }
    // One photo the app may not see refuses the whole request, so a change is never made to just
    // the visible part.
    for (const LibraryAsset& asset : assets) {
        if (!scope.canSeeAsset(asset)) {
            throw ConnectorError::hiddenByRules(
                "Some of those photos are ones the user's rules keep from this app.");
        }
    }
    // Answers the identifiers in request order rather than the library's assets, whose order isn't
    // relied on.
    return locals;
}

std::int64_t PhotosConnector::wholeMilliseconds(PhotoTime seconds) {
    return wholeMillisecondsOf(seconds);
}

std::int64_t PhotosConnector::nowMilliseconds() const {
    return wholeMillisecondsOf(now());
}

void PhotosConnector::checkDailyChanges(std::int64_t count, const std::string& agentId,
                                        const PhotosScope& scope) {
    // Only reads the log and reserves nothing. Check, change and recordChange belong together
    // because calls come one after another on the agent's serial queue.
    const std::int64_t kept = countStamps(store().state().changeLog, agentId, nowMilliseconds());
    const std::int64_t allowance = scope.changesPerDay();
    // Subtracting avoids the overflow that adding `count` to `kept` could cause. With an allowance
    // of 10 and 8 kept, 2 more pass and 3 are refused as a whole. The first test covers an
    // allowance lowered below what was already used, such as 5 with 8 kept.
    if (allowance < kept || allowance - kept < count) {
        throw ConnectorError::rateLimited("The user lets this app make " +
                                          std::to_string(allowance) +
                                          " changes a day in Photos, and this would pass it. Tell "
                                          "the user; don't retry.");
    }
}

// Call it only after the library change succeeded, with the count given to checkDailyChanges, or
// the log and the allowance drift apart.
void PhotosConnector::recordChange(std::int64_t count, const std::string& agentId) {
    const std::int64_t t = nowMilliseconds();
    store().update([&](PhotosConnectorState& state) {
        std::vector<std::int64_t>& stamps = state.changeLog[agentId];
        // One stamp per change, all with the same time: 3 photos add 3 equal stamps. They are
        // written in a single update, so the log can't be seen half extended.
        for (std::int64_t i = 0; i < count; ++i) {
            recordStamp(stamps, t);
        }
    });
}

// The library's own text is passed on for unsupported and failed requests; the other kinds get
// fixed wording, so an app isn't shown the library's message for them.
ConnectorError PhotosConnector::connectorError(const PhotoLibraryError& error) {
    switch (error.kind()) {
        case PhotoLibraryErrorKind::unsupported:
            return ConnectorError::invalidArgument(error.text());
        case PhotoLibraryErrorKind::failed:
            return ConnectorError::internalError(error.text());
        case PhotoLibraryErrorKind::notFound:
            return ConnectorError::notFound("That photo or album isn't in the library.");
        case PhotoLibraryErrorKind::notDownloaded:
            return ConnectorError::notDownloaded();
        case PhotoLibraryErrorKind::declined:
            return ConnectorError::sendNotAllowed("The user said no on their Mac.");
    }
    return ConnectorError::internalError(error.what());
}

PhotoSummary PhotosConnector::photoSummary(const LibraryAsset& asset,
                                           const PhotosScope& scope) const {
    PhotoSummary summary;
    summary.photoId = scope.codec().photoId(asset.localIdentifier);
    // A photo without a creation date leaves the field as it was constructed instead of showing a
    // made-up time.
    if (asset.creationDate) {
        summary.takenAtMilliseconds = wholeMillisecondsOf(*asset.creationDate);
    }
    summary.mediaType = asset.mediaType;
    summary.width = asset.pixelWidth;
    summary.height = asset.pixelHeight;
    if (asset.mediaType == PhotoMediaType::video) {
        summary.durationSeconds = asset.duration;
    }
    summary.favorite = asset.isFavorite;
    summary.hidden = asset.isHidden;
    summary.subtypes = asset.subtypes;
    // Both conditions lead to the same missing field, so an app can't tell a photo without a place
    // from one whose place the rules keep back. Where it is allowed, the place is rounded first.
    if (scope.allowsLocation() && asset.location) {
        summary.location = asset.location->rounded();
    }
    return summary;
}

// The shared path of the favorite, hide and delete tools; they differ in the rule, the wording,
// the cap and the library call passed as `change`.
PhotosChangeResult PhotosConnector::changePhotos(
    PhotosScope& scope, const std::string& agentId, const std::vector<std::string>& photoIds,
    bool PhotosRules::*rule, std::string_view verb, std::int64_t cap,
    const std::function<void(const std::vector<std::string>&)>& change) {
    // Comes before the identifiers are opened, so an app without the permission learns nothing
    // about which photos exist.
    requireWritePermission(scope, rule, verb);
    const std::vector<std::string> ids = resolveWritablePhotos(photoIds, scope, cap);
    const auto count = static_cast<std::int64_t>(ids.size());
    checkDailyChanges(count, agentId, scope);
    // If this throws, the next line is skipped and the allowance stays untouched; `handle` turns
    // the error into the answer.
    change(ids);
    recordChange(count, agentId);
    PhotosChangeResult result;
    result.changed = count;
    return result;
}

}  // namespace orvell::photos
