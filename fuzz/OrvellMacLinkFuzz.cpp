// Reads arbitrary bytes as an orvell-mac link and as an account-connection callback: neither may
// crash, and a connect link's return path must always stay on the service's own site.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/protocol/setup/OrvellMacLink.hpp"

namespace {

bool staysOnTheSite(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return false;
    }
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f || c == '\\') {
            return false;
        }
    }
    return path.substr(0, path.find_first_of("?#")).find("//") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto link = orvell::OrvellMacLink::fromURL(text)) {
        if (const auto* request = link->connectRequest()) {
            if (!staysOnTheSite(request->returnTo) || request->provider.empty()) {
                std::abort();
            }
        }
        if (link->kind() == orvell::OrvellMacLink::Kind::files && link->filesAction() == nullptr) {
            std::abort();
        }
    }
    (void)orvell::accountConnectOutcome(text, "state");
    return 0;
}
