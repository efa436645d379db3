// The tools whose work is not written yet: each answers INTERNAL with one plain sentence. A tool
// that lands replaces its definition here with its own file.

#include "connectors/photos/PhotosConnector.hpp"

namespace orvell::photos {

namespace {

// The noreturn mark lets the handlers below end without a return statement although they promise a
// result; without it compilers may warn about each of them.
[[noreturn]] void notYet() {
    throw ConnectorError::internalError("That Photos tool isn't available on this Mac yet.");
}

}  // namespace

// The parameters are unnamed because none is read: the call throws before any rule is checked, any
// change is counted or the library is touched.
CreateAlbumResult PhotosConnector::handleCreateAlbum(PhotosScope&, const std::string&,
                                                     const CreateAlbumArguments&) {
    notYet();
}

AddToAlbumResult PhotosConnector::handleAddToAlbum(PhotosScope&, const std::string&,
                                                   const AddToAlbumArguments&) {
    notYet();
}

// Removing takes the same argument type as adding, so a change to AddToAlbumArguments affects both
// tools.
PhotosChangeResult PhotosConnector::handleRemoveFromAlbum(PhotosScope&, const std::string&,
                                                          const AddToAlbumArguments&) {
    notYet();
}

PhotosChangeResult PhotosConnector::handleRenameAlbum(PhotosScope&, const std::string&,
                                                      const RenameAlbumArguments&) {
    notYet();
}

// The answer is the same whether or not the album exists, as the id is not looked up.
PhotosChangeResult PhotosConnector::handleDeleteAlbum(PhotosScope&, const std::string&,
                                                      const DeleteAlbumArguments&) {
    notYet();
}

PhotosChangeResult PhotosConnector::handleSetPhotoInfo(PhotosScope&, const std::string&,
                                                       const SetPhotoInfoArguments&) {
    notYet();
}

SaveImageResult PhotosConnector::handleSaveImage(PhotosScope&, const std::string&,
                                                 const SaveImageArguments&) {
    notYet();
}

PhotosChangeResult PhotosConnector::handleEditPhoto(PhotosScope&, const std::string&,
                                                    const EditPhotoArguments&) {
    notYet();
}

}  // namespace orvell::photos
