#pragma once

// The kinds of files the Files connector tells apart, as the Files rules and the Files tools name
// them. allCases<FileKind>() lists them in declaration order.

#include <array>

#include "kit/protocol/json/JsonEnum.hpp"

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
