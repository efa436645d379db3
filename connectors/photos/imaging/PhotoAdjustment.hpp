#pragma once

// PhotoAdjustment: what an applied edit leaves with the photo so that it is known what was done:
// a format identifier, its version, and the edit's JSON form (only the keys the edit sets). An
// edit that cannot be written leaves empty data.

#include <optional>
#include <string>
#include <string_view>

#include "kit/schemas/PhotoEdit.hpp"

namespace orvell::photos {

struct PhotoAdjustment {
    static constexpr const char* formatIdentifier = "com.quillon.Orvell.Photos.edit";
    static constexpr const char* formatVersion = "1";

    std::string data;  // UTF-8 JSON

    static PhotoAdjustment of(const PhotoEdit& edit);
    // The edit in `data`, or none when it is not the JSON form of an edit.
    static std::optional<PhotoEdit> editIn(std::string_view data);
};

}  // namespace orvell::photos
