/*
 * Checks three things: how orvell-mac links are read, what an account connection callback means,
 * and how URLs are split into parts. Links are compared as whole values against ones built with
 * the factory functions, so a row fails if the kind or a detail differs. What is outside the
 * grammar gives nullopt, while an unacceptable return path inside a well-formed link only falls
 * back to "/".
 */
#include "kit/protocol/setup/OrvellMacLink.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "kit/protocol/setup/URLParts.hpp"

namespace orvell {

// Readable failures: the link as a short text.
void PrintTo(const OrvellMacLink& link, std::ostream* os) {
    // Indexed by the numeric value of the kind, so the names must follow the order of the
    // enumeration and grow with it. GoogleTest finds PrintTo through the namespace of its
    // argument, which is why the function is in orvell and not in the unnamed namespace below.
    static constexpr const char* kinds[] = {"setUp", "switchOn", "turnOff",  "connect",
                                            "files", "open",     "signedOut"};
    *os << kinds[static_cast<int>(link.kind())];
    if (auto id = link.connector()) {
        *os << "(" << rawValue(*id) << ")";
    }
    if (const auto* r = link.connectRequest()) {
        *os << "(" << r->provider << ", mode=" << r->mode.value_or("<none>")
            << ", loginHint=" << r->loginHint.value_or("<none>") << ", returnTo=" << r->returnTo
            << ")";
    }
    if (const auto* a = link.filesAction()) {
        *os << "(" << static_cast<int>(a->kind()) << ", " << a->folderId() << ", " << a->on()
            << ")";
    }
}

namespace {

using Link = std::optional<OrvellMacLink>;

// The defaults are what a link without a query reads as: no mode, no login hint and the return
// path "/".
AccountConnectRequest request(std::string provider, std::optional<std::string> mode = {},
                              std::optional<std::string> loginHint = {},
                              std::string returnTo = "/") {
    return {std::move(provider), std::move(mode), std::move(loginHint), std::move(returnTo)};
}

Link connectLink(std::string returnTo) {
    return OrvellMacLink::connect(request("google", {}, {}, std::move(returnTo)));
}

struct LinkCase {
    const char* url;
    Link expected;
};

TEST(OrvellMacLinkTest, ReadsEveryLinkForm) {
    using L = OrvellMacLink;
    using F = FilesLinkAction;
    // For setup the last path component names the connector, so "x/photos" is photos and
    // "messages/more" is refused further down. One item "ask=1" among several is enough to switch
    // on, but for mode the first item decides, and an empty one counts as none. A folder is on
    // only for exactly "on=1"; "on=true" leaves it off. In queries a plus sign stays a plus sign,
    // so "a+b%2Bc" reads as "a+b+c". Empty components and a lone "/" are skipped before a files
    // action.
    const LinkCase cases[] = {
        {"orvell-mac://open", L::open()},
        {"orvell-mac://open/anything?x=1", L::open()},
        {"orvell-mac://signed-out", L::signedOut()},
        {"orvell-mac://setup/messages", L::setUp(ConnectorID::messages)},
        {"orvell-mac://setup/messages?ask=1", L::switchOn(ConnectorID::messages)},
        {"orvell-mac://setup/notes?ask=0", L::setUp(ConnectorID::notes)},
        {"orvell-mac://setup/notes?ask", L::setUp(ConnectorID::notes)},
        {"orvell-mac://setup/notes?#", L::setUp(ConnectorID::notes)},
        {"orvell-mac://setup/notes?ask=2&ask=1", L::switchOn(ConnectorID::notes)},
        {"orvell-mac://setup/files/", L::setUp(ConnectorID::files)},
        {"orvell-mac://setup/x/photos", L::setUp(ConnectorID::photos)},
        {"orvell-mac://turn-off/photos", L::turnOff(ConnectorID::photos)},
        {"orvell-mac://turn-off/photos?ask=1", L::turnOff(ConnectorID::photos)},
        {"orvell-mac://connect/google", L::connect(request("google"))},
        {"orvell-mac://connect/MicroSoft/", L::connect(request("MicroSoft"))},
        {"orvell-mac://connect/google?mode=reauth&login_hint=ann%40example.com",
         L::connect(request("google", "reauth", "ann@example.com"))},
        {"orvell-mac://connect/google?mode=&mode=second", L::connect(request("google"))},
        {"orvell-mac://connect/google?login_hint=a+b%2Bc",
         L::connect(request("google", {}, "a+b+c"))},
        {"orvell-mac://connect/google?return_to=/settings/accounts?tab=mail",
         L::connect(request("google", {}, {}, "/settings/accounts?tab=mail"))},
        {"orvell-mac://files/folder/F1?on=1", L::files(F::setFolder("F1", true))},
        {"orvell-mac://files/folder/F1", L::files(F::setFolder("F1", false))},
        {"orvell-mac://files/folder/F1?on=true", L::files(F::setFolder("F1", false))},
        {"orvell-mac://files/folder/a%20b?x=0&on=1", L::files(F::setFolder("a b", true))},
        {"orvell-mac://files/add", L::files(F::add())},
        {"orvell-mac://files/add/more", L::files(F::add())},
        {"orvell-mac://files/allow", L::files(F::allow())},
        {"orvell-mac://files/versions", L::files(F::previousVersions())},
        {"orvell-mac://files//versions", L::files(F::previousVersions())},
        {"orvell-mac://files/%2F/versions", L::files(F::previousVersions())},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OrvellMacLink::fromURL(c.url), c.expected) << c.url;
    }
}

TEST(OrvellMacLinkTest, RefusesWhatIsOutsideTheGrammar) {
    // Scheme, host, connector and files action are matched by case, and the host is not decoded
    // first, so "%6Fpen" is not "open". A provider name with a digit, a hyphen or a letter like
    // "ü" is refused, though mixed case is accepted. A raw backslash in return_to refuses the
    // whole link; written as %5C it only resets the return path, as the next test shows.
    const char* refused[] = {
        // Scheme and host.
        "https://open",
        "ORVELL-MAC://open",
        "orvell-mac:open",
        "orvell-mac:///open",
        "orvell-mac://Open",
        "orvell-mac://%6Fpen",
        "orvell-mac://unknown/messages",
        "orvell-mac://",
        "//open",
        "not a url",
        "orvell-mac://connect/google?return_to=/\\evil.example",
        "",
        // Connectors.
        "orvell-mac://setup",
        "orvell-mac://setup/",
        "orvell-mac://setup/Messages",
        "orvell-mac://setup/messages/more",
        "orvell-mac://turn-off",
        "orvell-mac://turn-off/calendar",
        // Providers.
        "orvell-mac://connect",
        "orvell-mac://connect/",
        "orvell-mac://connect/google2",
        "orvell-mac://connect/google-mail",
        "orvell-mac://connect/g%C3%BCgle",
        "orvell-mac://connect/google/extra",
        // Files.
        "orvell-mac://files",
        "orvell-mac://files/",
        "orvell-mac://files/folder",
        "orvell-mac://files/folder/F1/x",
        "orvell-mac://files/remove",
        "orvell-mac://files/Add",
    };
    for (const char* url : refused) {
        EXPECT_EQ(OrvellMacLink::fromURL(url), std::nullopt) << url;
    }
}

// A return path may only name a place on the service's own site.
TEST(OrvellMacLinkTest, ReturnPathStaysOnTheSite) {
    // Browsers take "//host" as another site, read a backslash as a slash and drop tabs and line
    // breaks, so such paths become "/". The check also looks behind a second layer of escapes:
    // "/%252F/evil.example" decodes to "/%2F/evil.example", which would decode once more to a
    // double slash. A double slash after the question mark is allowed, and when the item is
    // repeated the first one counts. In "/100%25" the percent sign left over starts no escape, so
    // it stays.
    const std::pair<const char*, const char*> cases[] = {
        {"", "/"},
        {"?return_to=", "/"},
        {"?return_to", "/"},
        {"?return_to=/", "/"},
        {"?return_to=/setup", "/setup"},
        {"?return_to=%2Fsetup%2Fdone", "/setup/done"},
        {"?return_to=/a?next=//x", "/a?next=//x"},
        {"?return_to=/first&return_to=//evil.example", "/first"},
        {"?return_to=setup", "/"},
        {"?return_to=https://evil.example", "/"},
        {"?return_to=//evil.example", "/"},
        {"?return_to=%2F%2Fevil.example", "/"},
        {"?return_to=/%5Cevil.example", "/"},
        {"?return_to=/a%5Cb", "/"},
        {"?return_to=/%09/evil.example", "/"},
        {"?return_to=/%0A/evil.example", "/"},
        {"?return_to=/%00", "/"},
        {"?return_to=/%7F", "/"},
        {"?return_to=/%20/evil.example", "/"},
        {"?return_to=/a+b", "/a+b"},
        {"?return_to=/a//b", "/"},
        {"?return_to=/.//evil.example", "/"},
        {"?return_to=/%252F/evil.example", "/"},
        {"?return_to=/%255Cevil.example", "/"},
        {"?return_to=/%2509/evil.example", "/"},
        {"?return_to=/100%25", "/100%"},
    };
    for (const auto& [query, returnTo] : cases) {
        const std::string url = std::string("orvell-mac://connect/google") + query;
        // Comparing whole links shows that a refused return path leaves the provider and the rest
        // of the link as they were.
        EXPECT_EQ(OrvellMacLink::fromURL(url), connectLink(returnTo)) << url;
    }
}

TEST(OrvellMacLinkTest, OnlyLinksThatOpenAtOnceNeedNoWindow) {
    using L = OrvellMacLink;
    EXPECT_FALSE(L::open().needsWindow());
    EXPECT_FALSE(L::setUp(ConnectorID::files).needsWindow());
    EXPECT_FALSE(L::switchOn(ConnectorID::files).needsWindow());
    EXPECT_TRUE(L::turnOff(ConnectorID::files).needsWindow());
    EXPECT_TRUE(L::connect(request("google")).needsWindow());
    EXPECT_TRUE(L::files(FilesLinkAction::add()).needsWindow());
    EXPECT_TRUE(L::signedOut().needsWindow());

    // The tables above depend on equality telling apart kind, connector and the on flag; if it
    // ignored one of them, wrong readings would pass there.
    EXPECT_NE(L::setUp(ConnectorID::files), L::switchOn(ConnectorID::files));
    EXPECT_NE(L::setUp(ConnectorID::files), L::setUp(ConnectorID::notes));
    EXPECT_NE(FilesLinkAction::setFolder("F1", true), FilesLinkAction::setFolder("F1", false));
    EXPECT_EQ(L::open().connector(), std::nullopt);
    EXPECT_EQ(L::open().connectRequest(), nullptr);
}

TEST(AccountConnectOutcomeTest, StateDecidesFirstThenError) {
    using O = AccountConnectOutcome;
    // The first state item has to equal the one that was sent, and until it does the error is not
    // looked at. After that, no error item, or one without a value, means connected; exactly
    // "cancelled" means cancelled; another value, even an empty one, means failed. So "&error" is
    // connected while "&error=" is failed. Scheme and path play no part, but the text must still
    // be readable as a URL.
    const std::pair<const char*, O> cases[] = {
        {"orvell-mac://connected?state=S1", O::connected},
        {"anything:/at/all?state=S1", O::connected},
        {"orvell-mac://connected?state=S1&error", O::connected},
        {"orvell-mac://connected?state=S1&error=cancelled", O::cancelled},
        {"orvell-mac://connected?error=cancelled&state=S1", O::cancelled},
        {"orvell-mac://connected?state=S1&error=access_denied", O::failed},
        {"orvell-mac://connected?state=S1&error=", O::failed},
        {"orvell-mac://connected?state=S1&error=Cancelled", O::failed},
        {"orvell-mac://connected?state=S2&error=cancelled", O::stateMismatch},
        {"orvell-mac://connected?state=S2&state=S1", O::stateMismatch},
        {"orvell-mac://connected?state&error=cancelled", O::stateMismatch},
        {"orvell-mac://connected?state=", O::stateMismatch},
        {"orvell-mac://connected?error=cancelled", O::stateMismatch},
        {"orvell-mac://connected", O::stateMismatch},
        {"not a url?state=S1", O::stateMismatch},
    };
    for (const auto& [callback, outcome] : cases) {
        EXPECT_EQ(accountConnectOutcome(callback, "S1"), outcome) << callback;
    }
    // A request that sent no state accepts no callback.
    EXPECT_EQ(accountConnectOutcome("orvell-mac://connected?state=", ""), O::stateMismatch);
    // Without this rule an empty expected state would equal the empty one in the callback and be
    // taken for a match.
    EXPECT_EQ(accountConnectOutcome("orvell-mac://connected?state", ""), O::stateMismatch);
}

TEST(URLPartsTest, SplitsSchemeHostPathAndQuery) {
    // Scheme and host stay as written, with case and escapes. The path is split before it is
    // decoded, so "%2F" becomes a component "/" and not a separator, and empty components are
    // dropped. In the query "y" has no value, "=z" has an empty name, and the fragment is left out
    // of the last item.
    const auto url = URLParts::absolute("Orvell-Mac://Ho%73t/a/%2F//b%20c/?x=1+2&y&=z&x=3#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "Orvell-Mac");
    EXPECT_EQ(url->host, "Ho%73t");
    EXPECT_EQ(url->pathComponents, (std::vector<std::string>{"a", "/", "b c"}));
    EXPECT_EQ(url->queryItems, (std::vector<URLQueryItem>{
                                   {"x", "1+2"}, {"y", std::nullopt}, {"", "z"}, {"x", "3"}}));
    EXPECT_EQ(url->firstItem("x")->value, "1+2");
    // Finds the second "x", whereas firstItem stops at the first. In the next line, an item
    // without a value is not the same as one with an empty value.
    EXPECT_TRUE(url->hasItem("x", "3"));
    EXPECT_FALSE(url->hasItem("y", ""));

    // An absolute URL needs a scheme; a reference may do without one, but a space is refused there
    // too.
    EXPECT_EQ(URLParts::absolute("/relative"), std::nullopt);
    EXPECT_TRUE(URLParts::reference("/relative?a=b"));
    EXPECT_EQ(URLParts::reference("a b"), std::nullopt);
    // A URL without "//" has no host at all, which is told apart from an empty one.
    EXPECT_EQ(URLParts::absolute("x:")->host, std::nullopt);
    // A host that merely starts like an IPv4 address is not cut short into host and path.
    for (const char* text :
         {"http://127.0.0.1.example.com", "orvell-mac://1.2.3.4.evil/x", "//10.0.0.1x/y"}) {
        EXPECT_EQ(URLParts::reference(text), std::nullopt) << text;
    }
    // The counterpart to the refusals above: a plain IPv4 address is accepted as host.
    EXPECT_EQ(URLParts::absolute("http://127.0.0.1/x")->host, "127.0.0.1");

    // An empty query, also right before a fragment, has no items.
    for (const char* text : {"x:?", "x:?#", "esc/ti?#", "/?#f"}) {
        const auto parts = URLParts::reference(text);
        ASSERT_TRUE(parts) << text;
        EXPECT_TRUE(parts->queryItems.empty()) << text;
    }
    // Inside a query that isn't empty, the gap between two ampersands does count as an item, with
    // an empty name and no value. "b=" has an empty value, unlike "a".
    EXPECT_EQ(URLParts::reference("?a&&b=")->queryItems,
              (std::vector<URLQueryItem>{{"a", std::nullopt}, {"", std::nullopt}, {"b", ""}}));

    // Hex digits may be of either case. An escape that is malformed or cut short stays in the text
    // as it is instead of failing the decoding.
    EXPECT_EQ(percentDecoded("%41%2f%zz%4"), "A/%zz%4");
}

}  // namespace
}  // namespace orvell
