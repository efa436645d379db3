#pragma once

// The kinds of file that the Files rules name (an app's "fileKinds") and that search_mac_files
// filters by. Entries also have folders and packages (FileEntryKind); those map onto these.

#include <array>

#include "kit/protocol/JsonEnum.hpp"

namespace orvell {

enum class FileKind { text, pdf, image, document, other };

template <>
struct JsonEnum<FileKind> {
    static constexpr std::array<EnumCase<FileKind>, 5> cases{{
        {FileKind::text, "TEXT"},
        {FileKind::pdf, "PDF"},
        {FileKind::image, "IMAGE"},
        {FileKind::document, "DOCUMENT"},
        {FileKind::other, "OTHER"},
    }};
};

}  // namespace orvell
