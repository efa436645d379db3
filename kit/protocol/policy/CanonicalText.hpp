#pragma once

// Text identity as the rules mean it: two identifiers name the same thing when they are
// canonically equivalent Unicode (the same characters, however composed), not only when their
// bytes match.

#include <string>
#include <string_view>
#include <vector>

namespace orvell {

// True when both texts are canonically equivalent. Text that is not valid UTF-8 equals only
// byte-identical text.
bool canonicallyEqual(std::string_view a, std::string_view b);

// True when some element of `list` is canonically equal to `text`.
bool containsCanonically(const std::vector<std::string>& list, std::string_view text);

}  // namespace orvell
