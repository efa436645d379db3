#pragma once

// One self-check of a connector or of the application, as the diagnostics window lists it.

#include <optional>
#include <string>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

struct DiagnosticCheck {
    // A stable key of the check, lower-case words joined by hyphens ("notes-automation"); the
    // check's identity.
    std::string id;
    // What the check looks at, for the person ("Automation of Notes").
    std::string title;
    bool passed = false;
    // One sentence on the outcome or on what to do; left out when none.
    std::optional<std::string> detail;

    bool operator==(const DiagnosticCheck&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("id", &DiagnosticCheck::id),
            field("title", &DiagnosticCheck::title),
            field("passed", &DiagnosticCheck::passed),
            field("detail", &DiagnosticCheck::detail),
        };
    }
};

}  // namespace orvell
