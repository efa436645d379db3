// Reads arbitrary bytes as a tab identifier: reading either gives nothing or a tab of a
// non-negative number whose plain text form reads back to the same tab.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/schemas/BrowserTabID.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto id = orvell::BrowserTabID::parse(text);
    if (!id) {
        return 0;
    }
    if (id->nativeId < 0 || orvell::BrowserTabID::parse(id->string()) != id) {
        std::abort();
    }
    return 0;
}
