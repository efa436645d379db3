// The album tools: create_album, add_to_album, remove_from_album, rename_album and delete_album.
// Every check runs before the library is changed; the saved state (the app's own albums, the
// change log) changes only after the library change succeeded.

#include <algorithm>

#include "connectors/photos/PhotosConnector.hpp"
#include "kit/schemas/CharacterCount.hpp"

namespace orvell::photos {

namespace {

// Read by the check and the error text of validatedAlbumName alike, so the limit an app is told is
// the limit applied.
constexpr std::int64_t kMaximumNameLength = CreateAlbumArguments::maximumNameLength;

// The gate for adding, removing and renaming, run before any identifier is opened. Creating makes
// the same test with its own wording, and deleting goes through requireWritePermission because it
// needs a rule of its own.
void requireAlbumChanges(const PhotosScope& scope) {
    if (!scope.policy().canWrite()) {
        throw ConnectorError::sendNotAllowed("The user's rules don't let this app change albums.");
    }
}

}  // namespace

// Length is measured after trimming, so a name of nothing but white space counts as 0 characters
// and is refused. Callers must pass on the returned name, not the argument, or the library gets
// the untrimmed text.
std::string PhotosConnector::validatedAlbumName(std::string_view name) {
    const std::string_view trimmed = trimmedWhiteSpace(name);
    const std::size_t length = characterCount(trimmed);
    if (length < 1 || length > static_cast<std::size_t>(kMaximumNameLength)) {
        throw ConnectorError::invalidArgument("An album needs a name of 1 to " +
                                              std::to_string(kMaximumNameLength) + " characters.");
    }
    // A copy is needed because `trimmed` is only a view over the caller's characters.
    return std::string(trimmed);
}

// Opens the app's identifier, looks the album up, then asks the scope whether the app may change
// it. Handing back the whole album gives callers its local identifier for the library call and its
// title for the result without a second look-up.
LibraryAlbum PhotosConnector::resolveChangeableAlbum(const std::string& albumId,
                                                     PhotosScope& scope) {
    const std::optional<std::string> local = scope.codec().albumLocalIdentifier(albumId);
    if (!local) {
        throw ConnectorError::notFound("No such album.");
    }
    // The identifier opened, so it is well formed; an absent album here means the library no
    // longer has it, hence the different message.
    std::optional<LibraryAlbum> album = scope.album(*local);
    if (!album) {
        throw ConnectorError::notFound("That album was deleted.");
    }
    // Asked last, so an album that is gone is reported as not found rather than as not allowed.
    if (!scope.canChangeAlbum(*local)) {
        throw ConnectorError::sendNotAllowed(
            "This app may only change albums it made with create_album, unless the user lets it "
            "change their albums.");
    }
    // Returning `*album` alone would copy the album, since the optional is a named object; the
    // move avoids that.
    return std::move(*album);
}

CreateAlbumResult PhotosConnector::handleCreateAlbum(PhotosScope& scope, const std::string& agentId,
                                                     const CreateAlbumArguments& arguments) {
    if (!scope.policy().canWrite()) {
        throw ConnectorError::sendNotAllowed("The user's rules don't let this app make albums.");
    }
    const std::string name = validatedAlbumName(arguments.name);
    // The set is this app's list as saved when makeScope ran. The test comes before the new album
    // exists: with 49 made the call goes on and makes the 50th, with 50 it is refused. Albums
    // deleted through handleDeleteAlbum leave the list and free a place.
    if (static_cast<std::int64_t>(scope.createdAlbums().size()) >= maximumAlbumsPerApp) {
        throw ConnectorError::rateLimited("This app already made " +
                                          std::to_string(maximumAlbumsPerApp) +
                                          " albums on this Mac.");
    }
    checkDailyChanges(1, agentId, scope);
    const std::string album = library().createAlbum(name);
    // Records the app as the album's maker, which is what later lets handleDeleteAlbum accept it.
    // It follows the library call because the identifier comes from there; if createAlbum throws,
    // no entry is written. Indexing by the app makes its list on the first album.
    store().update(
        [&](PhotosConnectorState& state) { state.createdAlbums[agentId].push_back(album); });
    recordChange(1, agentId);
    CreateAlbumResult result;
    // The app gets the codec's identifier, the form that albumLocalIdentifier opens again in later
    // calls, not the library's own.
    result.albumId = scope.codec().albumId(album);
    result.albumName = name;
    return result;
}

AddToAlbumResult PhotosConnector::handleAddToAlbum(PhotosScope& scope, const std::string& agentId,
                                                   const AddToAlbumArguments& arguments) {
    requireAlbumChanges(scope);
    const LibraryAlbum album = resolveChangeableAlbum(arguments.albumId, scope);
    const std::vector<std::string> ids =
        resolveWritablePhotos(arguments.photoIds, scope, AddToAlbumArguments::maximumCount);
    // Counts distinct photos: naming a, b and a costs 2 changes and reports 2 added. Whether the
    // album already held a photo isn't looked at, so such a photo counts too.
    const auto count = static_cast<std::int64_t>(ids.size());
    checkDailyChanges(count, agentId, scope);
    library().add(ids, album.localIdentifier);
    recordChange(count, agentId);
    AddToAlbumResult result;
    result.albumId = arguments.albumId;
    result.albumName = album.title;
    result.added = count;
    return result;
}

PhotosChangeResult PhotosConnector::handleRemoveFromAlbum(PhotosScope& scope,
                                                          const std::string& agentId,
                                                          const AddToAlbumArguments& arguments) {
    requireAlbumChanges(scope);
    const LibraryAlbum album = resolveChangeableAlbum(arguments.albumId, scope);
    const std::vector<std::string> ids =
        resolveWritablePhotos(arguments.photoIds, scope, AddToAlbumArguments::maximumCount);
    // Costs one change per distinct photo, as adding does; a photo that isn't in the album is
    // counted as well.
    const auto count = static_cast<std::int64_t>(ids.size());
    checkDailyChanges(count, agentId, scope);
    library().remove(ids, album.localIdentifier);
    recordChange(count, agentId);
    PhotosChangeResult result;
    result.changed = count;
    result.albumId = arguments.albumId;
    result.albumName = album.title;
    return result;
}

PhotosChangeResult PhotosConnector::handleRenameAlbum(PhotosScope& scope,
                                                      const std::string& agentId,
                                                      const RenameAlbumArguments& arguments) {
    requireAlbumChanges(scope);
    const LibraryAlbum album = resolveChangeableAlbum(arguments.albumId, scope);
    const std::string name = validatedAlbumName(arguments.name);
    checkDailyChanges(1, agentId, scope);
    library().renameAlbum(album.localIdentifier, name);
    recordChange(1, agentId);
    PhotosChangeResult result;
    result.changed = 1;
    result.albumId = arguments.albumId;
    // The new name is answered from `name`, because `album` was read before the change and still
    // carries the old title.
    result.albumName = name;
    return result;
}

PhotosChangeResult PhotosConnector::handleDeleteAlbum(PhotosScope& scope,
                                                      const std::string& agentId,
                                                      const DeleteAlbumArguments& arguments) {
    requireWritePermission(scope, &PhotosRules::allowDelete, "delete");
    // Kept as an optional so that an identifier that doesn't open gets the same refusal as an
    // album the app didn't make. The test for absence must stay first in the condition below,
    // which dereferences it.
    const std::optional<std::string> local = scope.codec().albumLocalIdentifier(arguments.albumId);
    // Only albums the app made itself, whatever else the rules let it change.
    if (!local || !scope.createdAlbums().contains(*local)) {
        throw ConnectorError::sendNotAllowed(
            "This app may only delete albums it made with create_album.");
    }
    // Read before the deletion because the result needs the title, which can't be looked up
    // afterwards.
    const std::optional<LibraryAlbum> album = scope.album(*local);
    if (!album) {
        throw ConnectorError::notFound("That album was already deleted.");
    }
    checkDailyChanges(1, agentId, scope);
    library().deleteAlbum(*local);
    // Drops the album from the app's list only once the library has deleted it, so a failed or
    // declined deletion leaves the app its claim. Every equal entry goes and the rest keep their
    // order: a, b, c without b becomes a, c.
    store().update([&](PhotosConnectorState& state) {
        std::vector<std::string>& made = state.createdAlbums[agentId];
        made.erase(std::remove(made.begin(), made.end(), *local), made.end());
    });
    recordChange(1, agentId);
    PhotosChangeResult result;
    result.changed = 1;
    result.albumId = arguments.albumId;
    result.albumName = album->title;
    return result;
}

}  // namespace orvell::photos
