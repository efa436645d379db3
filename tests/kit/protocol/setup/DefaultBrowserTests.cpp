/*
 * Checks how the default browser is recognised. DefaultBrowser::current asks an
 * ApplicationWorkspace which application opens a site, opens the bundle at that location, maps its
 * identifier to a browser kind and picks a name to show; if one of these steps gives nothing, so
 * does the result. FakeWorkspace takes the place of the system, with a settable location and
 * bundle and a record of the URLs it was asked about.
 */
#include "kit/protocol/setup/DefaultBrowser.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace orvell {
namespace {

namespace fs = std::filesystem;
using B = BrowserKind;

TEST(DefaultBrowserTest, KindForBundleIdentifier) {
    // Identifiers are matched by case and against known forms, not by a plain prefix: Chrome's
    // beta, dev and canary are accepted but "com.google.Chrome.other" is not. A suffix is accepted
    // after the Safari Technology Preview identifier, though not after Safari's own.
    const std::pair<const char*, std::optional<BrowserKind>> cases[] = {
        {"com.apple.Safari", B::safari},
        {"com.apple.SafariTechnologyPreview", B::safari},
        {"com.apple.SafariTechnologyPreview.beta", B::safari},
        {"com.apple.safari", std::nullopt},
        {"com.apple.Safari.beta", std::nullopt},
        {"com.apple.SafariX", std::nullopt},
        {"com.google.Chrome", B::chrome},
        {"com.google.Chrome.beta", B::chrome},
        {"com.google.Chrome.dev", B::chrome},
        {"com.google.Chrome.canary", B::chrome},
        {"org.chromium.Chromium", B::chrome},
        {"com.brave.Browser", B::chrome},
        {"com.microsoft.edgemac", B::chrome},
        {"com.google.chrome", std::nullopt},
        {"com.google.Chrome.other", std::nullopt},
        {"com.microsoft.edgemac.Beta", std::nullopt},
        {"org.mozilla.firefox", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [identifier, kind] : cases) {
        EXPECT_EQ(DefaultBrowser::kindForBundleIdentifier(identifier), kind) << identifier;
    }
}

// Answers one application for every URL.
class FakeWorkspace : public ApplicationWorkspace {
public:
    // Set to nullopt to act as a system where no application opens the URL.
    std::optional<std::string> location = "/Applications/Browser.app";
    // Left empty, it acts as an application whose bundle can't be opened.
    std::optional<ApplicationBundle> answer;
    // Mutable because the overridden method is const and still has to record its calls.
    mutable std::vector<std::string> askedURLs;

    std::optional<std::string> applicationToOpen(std::string_view url) const override {
        askedURLs.emplace_back(url);
        return location;
    }
    std::optional<ApplicationBundle> bundle(std::string_view at) const override {
        // Answers only for the location handed out above, so asking about another path finds
        // nothing. With no location the comparison is false and the result is empty too.
        return at == location ? answer : std::nullopt;
    }
};

TEST(DefaultBrowserTest, CurrentNamesTheSupportedDefault) {
    using N = std::optional<std::string>;
    struct Case {
        const char* name;
        std::optional<ApplicationBundle> bundle;
        std::optional<DefaultBrowser> expected;
    };
    // The bundle's fields are identifier, display name and short name. The display name is taken
    // first, then the short name, then a built-in one, such as "Brave Browser" for a bundle that
    // declares neither. An empty display name counts as present and stops the search, so N{} and
    // "" give different results.
    const Case cases[] = {
        {"safari names itself", ApplicationBundle{"com.apple.Safari", "Safari", N{}},
         DefaultBrowser{B::safari, "Safari", "com.apple.Safari"}},
        {"technology preview keeps its own name",
         ApplicationBundle{"com.apple.SafariTechnologyPreview", "Safari Technology Preview", N{}},
         DefaultBrowser{B::safari, "Safari Technology Preview",
                        "com.apple.SafariTechnologyPreview"}},
        {"short name when there is no display name",
         ApplicationBundle{"com.google.Chrome", N{}, "Chrome"},
         DefaultBrowser{B::chrome, "Chrome", "com.google.Chrome"}},
        {"an empty display name is used as it is",
         ApplicationBundle{"com.google.Chrome", "", "Chrome"},
         DefaultBrowser{B::chrome, "", "com.google.Chrome"}},
        {"table name when the bundle declares none",
         ApplicationBundle{"com.brave.Browser", N{}, N{}},
         DefaultBrowser{B::chrome, "Brave Browser", "com.brave.Browser"}},
        {"kind name for safari without names", ApplicationBundle{"com.apple.Safari", N{}, N{}},
         DefaultBrowser{B::safari, "Safari", "com.apple.Safari"}},
        {"unsupported browser", ApplicationBundle{"org.mozilla.firefox", "Firefox", N{}},
         std::nullopt},
        {"no identifier", ApplicationBundle{N{}, "Chrome", N{}}, std::nullopt},
        {"bundle does not open", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh workspace for each case keeps the recorded URLs of one from showing up in the
        // next.
        FakeWorkspace workspace;
        workspace.answer = c.bundle;
        EXPECT_EQ(DefaultBrowser::current(workspace), c.expected) << c.name;
        // Comparing the whole list shows that the default site was asked about exactly once, also
        // when the browser turns out to be unsupported.
        EXPECT_EQ(workspace.askedURLs, std::vector<std::string>{"https://orvell.app"}) << c.name;
    }

    FakeWorkspace noApplication;
    noApplication.location = std::nullopt;
    // The bundle is filled in on purpose: the empty result must come from the missing location
    // alone.
    noApplication.answer = ApplicationBundle{"com.apple.Safari", "Safari", N{}};
    EXPECT_EQ(DefaultBrowser::current(noApplication), std::nullopt);

    FakeWorkspace workspace;
    workspace.answer = ApplicationBundle{"com.apple.Safari", "Safari", N{}};
    // The workspace would answer Safari for each of these, so the empty result comes from the site
    // itself: it has to be an https URL with a host.
    for (const char* site : {"not a url", "http://orvell.app", "https://", "https:/path"}) {
        EXPECT_EQ(DefaultBrowser::current(workspace, site), std::nullopt) << site;
    }
    // The same workspace does answer for a well-formed site, which shows that the refusals above
    // were not its doing.
    EXPECT_EQ(DefaultBrowser::current(workspace, "https://example.org")->name, "Safari");
}

}  // namespace
}  // namespace orvell
