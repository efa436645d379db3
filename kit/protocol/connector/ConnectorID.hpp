#pragma once

// The six connectors, in their fixed order, written as their lower-case wire texts.

#include <array>

#include "kit/protocol/json/JsonEnum.hpp"

namespace orvell {

enum class ConnectorID { messages, reminders, notes, photos, browser, files };

template <>
struct JsonEnum<ConnectorID> {
    static constexpr std::array<EnumCase<ConnectorID>, 6> cases{{
        {ConnectorID::messages, "messages"},
        {ConnectorID::reminders, "reminders"},
        {ConnectorID::notes, "notes"},
        {ConnectorID::photos, "photos"},
        {ConnectorID::browser, "browser"},
        {ConnectorID::files, "files"},
    }};
};

}  // namespace orvell
