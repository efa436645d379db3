// Reads arbitrary bytes as a page address and as the rules it is judged by: the first line is
// the address, the first byte chooses the modes, and later lines fill the host lists. Every host
// an address gives is ASCII, lower case and without a trailing dot, and nothing crashes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/browser/SiteRules.hpp"
#include "fuzz/FuzzChecks.hpp"

using namespace orvell;
using namespace orvell::browser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzzing::inputText(data, size);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size() && lines.size() < 16) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    const std::string& address = lines.front();
    const std::uint8_t modes = size > 0 ? data[0] : 0;

    BrowserRules first;
    first.sites.mode = (modes & 1) != 0 ? BrowserSitesMode::all : BrowserSitesMode::chosen;
    BrowserRules second;
    second.sites.mode = (modes & 2) != 0 ? BrowserSitesMode::all : BrowserSitesMode::chosen;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        BrowserRules& rules = (i % 2 == 0) ? first : second;
        switch (i % 3) {
            case 0:
                rules.sites.hosts.push_back(lines[i]);
                break;
            case 1:
                rules.blockedHosts.push_back(lines[i]);
                break;
            default:
                rules.sensitiveHosts.push_back(lines[i]);
                break;
        }
    }

    if (const auto host = SiteRules::host(address)) {
        if (host->empty() || host->back() == '.') {
            std::abort();
        }
        for (char c : *host) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte > 0x7E || (c >= 'A' && c <= 'Z')) {
                std::abort();
            }
        }
    }
    (void)SiteRules::sensitiveCategory(address);
    const SiteVerdict one = SiteRules::verdict(address, first);
    const std::vector<BrowserRules> both{first, second};
    const SiteVerdict all = SiteRules::verdict(address, both);
    if (all.isAllowed() && !one.isAllowed()) {
        std::abort();  // every rule set must allow
    }
    (void)all.refusal(SiteRules::host(address));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        (void)SiteRules::normalized(lines[i]);
    }
    return 0;
}
