// list_tabs, open_page, navigate and close_tab, with the steps the page tools share: the tab
// view, the address check and the landing result.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "connectors/browser/BrowserConnector.hpp"
#include "kit/schemas/CharacterCount.hpp"

namespace orvell::browser {

namespace {

// The order here is the order of `browsers` in the result of listTabs.
constexpr BrowserKind kAllBrowsers[] = {BrowserKind::safari, BrowserKind::chrome};
// Measured in characters after trimming; exactly 4096 still passes.
constexpr std::size_t kMaximumURLCharacters = 4096;

const char* const kNotAWebAddress =
    "url must be a full web address, like https://example.com/page.";
const char* const kUnexpectedAnswer =
    "The extension's answer didn't match what Orvell expects. Update the extension.";
const char* const kNotATabId = "That isn't a tab id. Use one from list_tabs or open_page.";
const char* const kNoSuchTab = "There's no tab with that id that this app may use.";
const char* const kLeftAllowedSites =
    "The tab went to a page this app may not use, so Orvell won't show or touch it. Tell the "
    "user, or go back with navigate (BACK).";

// Keeps JsonError from leaving the tools: a reply of the wrong shape reaches the app as an
// internal error that asks for an update.
template <class T>
T decodedReply(const JSONValue& reply) {
    try {
        return reply.decoded<T>();
    } catch (const JsonError&) {
        throw ConnectorError::internalError(kUnexpectedAnswer);
    }
}

BrowserTabID parsedTabId(const std::string& text) {
    std::optional<BrowserTabID> id = BrowserTabID::parse(text);
    if (!id) {
        throw ConnectorError::invalidArgument(kNotATabId);
    }
    return *id;
}

// {"tabId": the browser's own number}.
JSONObject tabArguments(const BrowserTabID& id) {
    return JSONObject{{"tabId", id.nativeId}};
}

// Builds the error without throwing it; the caller throws.
ConnectorError siteRefusal(const SiteVerdict& verdict, std::string_view url) {
    return ConnectorError::hiddenByRules(verdict.refusal(SiteRules::host(url)));
}

}  // namespace

// Makes the app's view of a reported tab, or none when the tab has no url or the url has no host.
// It doesn't consult the policy, so a caller must have judged the address first, as landing and
// listTabs do.
std::optional<BrowserTabView> BrowserConnector::tabView(const ExtensionTab& tab,
                                                        BrowserKind browser,
                                                        const std::string& agentId) const {
    if (!tab.url) {
        return std::nullopt;
    }
    std::optional<std::string> host = SiteRules::host(*tab.url);
    if (!host) {
        return std::nullopt;
    }
    // The id joins browser and number because the numbers are each browser's own: tab 7 in Safari
    // and tab 7 in Chrome are different tabs when ownership is looked up.
    const BrowserTabID id{browser, tab.tabId};
    // An absent title becomes empty, and one of 400 characters keeps its first 300.
    return BrowserTabView{
        id.string(),
        browser,
        *tab.url,
        std::move(*host),
        std::string(
            characterPrefix(tab.title.value_or(""), BrowserTabView::maximumTitleCharacters)),
        tab.active,
        isOpenedTab(agentId, id),
    };
}

// The gate for an address given by an app: trim, check the form, then ask the policy. The text
// that was judged is also the text returned, so callers must send the result and not their own
// argument.
std::string BrowserConnector::allowedURL(std::string_view url, const BrowserPolicy& policy) {
    const std::string_view trimmed = trimmedWhiteSpace(url);
    if (characterCount(trimmed) > kMaximumURLCharacters || !SiteRules::hasHost(trimmed)) {
        throw ConnectorError::invalidArgument(kNotAWebAddress);
    }
    const SiteVerdict verdict = browser::verdict(policy, trimmed);
    if (!verdict.isAllowed()) {
        throw siteRefusal(verdict, trimmed);
    }
    // `trimmed` is only a view, so the caller gets a string of its own.
    return std::string(trimmed);
}

// Judges where a tab ended up after an action, since a link or redirect may lead anywhere. On an
// allowed page the app gets the view. Otherwise it gets the tab id and a message but neither
// address nor title; the id is enough to go BACK.
PageActionResult BrowserConnector::landing(const JSONValue& reply, BrowserKind browser,
                                           const BrowserTabID& id, const std::string& agentId,
                                           const BrowserPolicy& policy) const {
    const ExtensionTab tab = decodedReply<ExtensionTab>(reply);
    if (tab.url && verdict(policy, *tab.url).isAllowed()) {
        if (std::optional<BrowserTabView> view = tabView(tab, browser, agentId)) {
            std::string host = view->host;
            return PageActionResult{std::move(view), id.string(), std::move(host), false,
                                    std::nullopt};
        }
    }
    // Also reached when the tab reports no url or one without a host.
    return PageActionResult{std::nullopt, id.string(), std::nullopt, true, kLeftAllowedSites};
}

// Asks the browsers one after the other and sorts their tabs into views and a count of hidden
// ones. A failed send or an unreadable reply ends the whole call, not just that browser's part.
Task<ListTabsResult> BrowserConnector::listTabs(BrowserPolicy policy, CallAgent agent,
                                                ListTabsArguments args) {
    // Taken once, before the first co_await, and used to the end: a browser that connects midway
    // is neither asked nor shown as connected.
    const std::vector<BrowserKind> snapshot = broker_->connectedBrowsers();
    auto inSnapshot = [&](BrowserKind browser) {
        return std::find(snapshot.begin(), snapshot.end(), browser) != snapshot.end();
    };
    const std::vector<BrowserKind> toAsk =
        args.browser ? std::vector<BrowserKind>{*args.browser} : snapshot;
    ListTabsResult result;
    const bool allTabs = seesAllTabs(policy);
    for (BrowserKind browser : toAsk) {
        // Only a browser named in the arguments can be missing from the snapshot. The loop then
        // does nothing, and the test after it throws.
        if (!inSnapshot(browser)) {
            continue;
        }
        JSONObject noArguments;
        const JSONValue reply = co_await send("list_tabs", std::move(noArguments), browser);
        const Tabs tabs = decodedReply<Tabs>(reply);
        for (const ExtensionTab& tab : tabs.tabs) {
            const BrowserTabID id{browser, tab.tabId};
            // The order of the tests matters: `tab.url` must be known to be present before the
            // lambda reads it.
            const bool visible =
                !tab.incognito && (isOpenedTab(agent.agentId, id) || allTabs) && tab.url &&
                std::all_of(policy.ruleSets.begin(), policy.ruleSets.end(),
                            [&](const BrowserRules& rules) {
                                return SiteRules::verdict(*tab.url, rules).isAllowed();
                            });
            // A tab that passes the rules but has no host gives no view either and counts as
            // hidden. With five tabs reported and two views made, hiddenTabs is 3.
            std::optional<BrowserTabView> view =
                visible ? tabView(tab, browser, agent.agentId) : std::nullopt;
            if (view) {
                result.tabs.push_back(std::move(*view));
            } else {
                ++result.hiddenTabs;
            }
        }
    }
    if (args.browser && !inSnapshot(*args.browser)) {
        throw ConnectorError::needsPermission("The Orvell extension isn't connected in " +
                                              std::string(displayName(*args.browser)) + ".");
    }
    // Both browsers are listed even when the app asked about one.
    for (BrowserKind browser : kAllBrowsers) {
        result.browsers.push_back({browser, inSnapshot(browser)});
    }
    co_return result;
}

// The address is judged before a browser is chosen, so a forbidden one is refused whether or not
// any extension is connected.
Task<PageActionResult> BrowserConnector::openPage(BrowserPolicy policy, CallAgent agent,
                                                  OpenPageArguments args) {
    const std::string url = allowedURL(args.url, policy);
    const BrowserKind browser = connectedBrowser(args.browser);
    JSONObject arguments{{"url", url}};
    const JSONValue reply = co_await send("open_page", std::move(arguments), browser);
    // The tab has no number until the browser answers, so the reply is decoded here for the id;
    // landing decodes it again for the page.
    const ExtensionTab tab = decodedReply<ExtensionTab>(reply);
    const BrowserTabID id{browser, tab.tabId};
    // The tab is the app's even when it landed outside the allowed sites: it may go BACK or
    // close it.
    openedTabs_[agent.agentId].insert(id);
    co_return landing(reply, browser, id, agent.agentId, policy);
}

// Does its own tab check instead of calling usableTab, which refuses a tab whose present page
// isn't allowed. BACK has to work from just such a page.
Task<PageActionResult> BrowserConnector::navigate(BrowserPolicy policy, CallAgent agent,
                                                  NavigateArguments args) {
    const BrowserTabID id = parsedTabId(args.tabId);
    std::optional<NavigateAction> action = args.action;
    // A url without an action means GO.
    if (!action && args.url) {
        action = NavigateAction::go;
    }
    if (!action) {
        throw ConnectorError::invalidArgument(
            "Give a url to go to, or an action: BACK, FORWARD or RELOAD.");
    }
    std::optional<std::string> url;
    // For the other actions a given url is neither judged nor sent, as `url` stays none.
    if (*action == NavigateAction::go) {
        if (!args.url) {
            throw ConnectorError::invalidArgument("GO needs a url.");
        }
        url = allowedURL(*args.url, policy);
    }

    const JSONValue info = co_await send("tab_info", tabArguments(id), id.browser);
    const ExtensionTab tab = decodedReply<ExtensionTab>(info);
    if (tab.incognito || (!isOpenedTab(agent.agentId, id) && !seesAllTabs(policy))) {
        throw ConnectorError::notFound(kNoSuchTab);
    }
    // RELOAD loads the present page again, so that page must be allowed. The target of GO was
    // judged above, and where BACK or FORWARD leads is known only afterwards, in landing.
    if (*action == NavigateAction::reload && tab.url) {
        const SiteVerdict verdict = browser::verdict(policy, *tab.url);
        if (!verdict.isAllowed()) {
            throw siteRefusal(verdict, *tab.url);
        }
    }
    JSONObject command{{"tabId", id.nativeId}, {"action", std::string(rawValue(*action))}};
    if (url) {
        command.set("url", *url);
    }
    const JSONValue reply = co_await send("navigate", std::move(command), id.browser);
    co_return landing(reply, id.browser, id, agent.agentId, policy);
}

// Ownership alone decides: an app that sees all tabs still can't close one it didn't open. The
// policy isn't needed, so the parameter has no name.
Task<CloseTabResult> BrowserConnector::closeTab(BrowserPolicy, CallAgent agent, TabArguments args) {
    const BrowserTabID id = parsedTabId(args.tabId);
    if (!isOpenedTab(agent.agentId, id)) {
        throw ConnectorError::changeNotAllowed("This app may close only tabs it opened.");
    }
    co_await send("close_tab", tabArguments(id), id.browser);
    // Forgotten only after the close went through, so a failed one leaves the tab with the app.
    // The map is searched after the co_await because other calls may have changed it meanwhile,
    // and find, unlike operator[], adds no empty entry.
    if (auto it = openedTabs_.find(agent.agentId); it != openedTabs_.end()) {
        it->second.erase(id);
    }
    co_return CloseTabResult{id.string(), true};
}

}  // namespace orvell::browser
