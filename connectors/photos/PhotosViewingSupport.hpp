#pragma once

// Pieces the Photos read tools that return images share.

#include <exception>

#include "connectors/photos/PhotoLibrary.hpp"
#include "connectors/photos/PhotosScope.hpp"
#include "connectors/photos/imaging/PhotoEncoder.hpp"
#include "kit/schemas/PhotosSchema.hpp"

namespace orvell::photos {

// "image/jpeg", the bytes in standard base64, the encoded size.
PhotoImage photoImage(const EncodedPhoto& encoded);

// The entry of a photo whose image could not be fetched or encoded: NOT_DOWNLOADED with the
// library's sentence for a photo only in the cloud, the connector's mapping for any other
// library failure, INTERNAL with the failure's description for anything else.
SkippedPhoto skippedPhoto(const LibraryAsset& asset, const PhotosScope& scope,
                          const std::exception_ptr& failure);

}  // namespace orvell::photos
