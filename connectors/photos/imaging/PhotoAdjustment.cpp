/*
 * Writes an edit as JSON and reads it back; a JsonError becomes empty data in one direction and no
 * edit in the other, while other exceptions pass through.
 */
#include "connectors/photos/imaging/PhotoAdjustment.hpp"

#include "kit/protocol/json/JsonErrors.hpp"
#include "kit/protocol/json/JsonText.hpp"

namespace orvell::photos {

PhotoAdjustment PhotoAdjustment::of(const PhotoEdit& edit) {
    try {
        return PhotoAdjustment{writeJson(JSONValue::encoding(edit))};
    } catch (const JsonError&) {
        return PhotoAdjustment{};
    }
}

std::optional<PhotoEdit> PhotoAdjustment::editIn(std::string_view data) {
    try {
        return readJson(data).decoded<PhotoEdit>();
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

}  // namespace orvell::photos
