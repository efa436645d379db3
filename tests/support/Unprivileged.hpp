#pragma once

// Runs a check in a child process that first gives up root (CI runs as root, which ignores file
// modes), so a test can see what an ordinary user is refused. Without root the child keeps its
// user. The body's answer is the child's exit status; none when the child could not be started,
// could not drop its rights, or died.

#include <functional>
#include <optional>

namespace orvell::testing {

// The user and group id a child drops to: "nobody".
inline constexpr unsigned kUnprivilegedId = 65534;

std::optional<int> runUnprivileged(const std::function<int()>& body);

}  // namespace orvell::testing
