#pragma once

// An image inside a tool result: the encoded image file in standard base64, its media type and
// its size in pixels. The Messages, Photos and Files records name it after their own use
// (MessagePhotoImage, PhotoImage, FileImage); all share these four required keys.

#include <cstdint>
#include <string>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

struct ToolImage {
    std::string mimeType;
    std::string data;
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const ToolImage&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("mimeType", &ToolImage::mimeType),
            field("data", &ToolImage::data),
            field("width", &ToolImage::width),
            field("height", &ToolImage::height),
        };
    }
};

}  // namespace orvell
