// The changing side of the stand-in photo library. Until it is written, every change fails with a
// clear sentence and there is no change token.

#include "connectors/photos/standin/StandInPhotoLibrary.hpp"

namespace orvell::photos {

namespace {

[[noreturn]] void notSupported() {
    throw PhotoLibraryError::failed("Changing the photo library isn't supported yet.");
}

}  // namespace

std::string StandInPhotoLibrary::createAlbum(const std::string&) {
    notSupported();
}

void StandInPhotoLibrary::add(const std::vector<std::string>&, const std::string&) {
    notSupported();
}

void StandInPhotoLibrary::setFavorite(const std::vector<std::string>&, bool) {
    notSupported();
}

void StandInPhotoLibrary::setHidden(const std::vector<std::string>&, bool) {
    notSupported();
}

void StandInPhotoLibrary::setInfo(const std::string&, std::optional<PhotoTime>,
                                  std::optional<PhotoLocation>, bool) {
    notSupported();
}

void StandInPhotoLibrary::remove(const std::vector<std::string>&, const std::string&) {
    notSupported();
}

void StandInPhotoLibrary::renameAlbum(const std::string&, const std::string&) {
    notSupported();
}

void StandInPhotoLibrary::deleteAlbum(const std::string&) {
    notSupported();
}

void StandInPhotoLibrary::deleteAssets(const std::vector<std::string>&) {
    notSupported();
}

std::string StandInPhotoLibrary::saveImage(std::string_view, std::optional<PhotoTime>,
                                           const std::optional<std::string>&) {
    notSupported();
}

void StandInPhotoLibrary::edit(const std::string&, const PhotoEdit&) {
    notSupported();
}

std::optional<ChangeToken> StandInPhotoLibrary::currentChangeToken() {
    return std::nullopt;
}

InsertedAssets StandInPhotoLibrary::insertedAssets(const ChangeToken&) {
    notSupported();
}

}  // namespace orvell::photos
