// The tools whose work is not written yet: each answers INTERNAL with one plain sentence. A tool
// that lands replaces its definition here with its own file.

#include "connectors/photos/PhotosConnector.hpp"

namespace orvell::photos {

namespace {

[[noreturn]] void notYet() {
    throw ConnectorError::internalError("That Photos tool isn't available on this Mac yet.");
}

}  // namespace

ViewPhotosResult PhotosConnector::handleViewPhotos(PhotosScope&, const ViewPhotosArguments&) {
    notYet();
}

GetPhotosResult PhotosConnector::handleGetPhotos(PhotosScope&, const GetPhotosArguments&) {
    notYet();
}

PhotoDetailsResult PhotosConnector::handlePhotoDetails(PhotosScope&, const PhotoDetailsArguments&) {
    notYet();
}

ViewVideoResult PhotosConnector::handleViewVideo(PhotosScope&, const ViewVideoArguments&) {
    notYet();
}

}  // namespace orvell::photos
