#pragma once

// The application's two ordinary windows. A window's raw value (rawValue(window)) is also the
// identifier of the scene that opens it; fromRawValue<AppWindow> reads one back, matching exactly
// ("Main" is no window). The model keeps the open ones in a set: while any is open the
// application shows in the Dock, and it goes back to the menu bar alone when the last one closes.

#include <array>

#include "kit/protocol/json/JsonEnum.hpp"

namespace orvell::app {

enum class AppWindow { main, diagnostics };

}  // namespace orvell::app

template <>
struct orvell::JsonEnum<orvell::app::AppWindow> {
    static constexpr std::array<EnumCase<orvell::app::AppWindow>, 2> cases{{
        {orvell::app::AppWindow::main, "main"},
        {orvell::app::AppWindow::diagnostics, "diagnostics"},
    }};
};
