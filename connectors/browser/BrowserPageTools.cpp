// read_page, screenshot_tab, click and type_text, and the usable-tab check they begin with.

#include "connectors/browser/BrowserConnector.hpp"
#include "kit/schemas/CharacterCount.hpp"

namespace orvell::browser {

namespace {

const char* const kUnexpectedAnswer =
    "The extension's answer didn't match what Orvell expects. Update the extension.";
const char* const kNoSuchTab = "There's no tab with that id that this app may use.";
const char* const kReadChanged = "The page changed while Orvell read it. Read it again.";
const char* const kPictureChanged = "The page changed while Orvell took the picture. Try again.";
const char* const kNotARef = "ref must be an element ref from read_page, like e12.";

// Counts the whole ref, "e" and sign included, so at most 15 characters are left for sign and
// digits.
constexpr std::size_t kMaximumRefCharacters = 16;
// Lower bound of the clamp in readPage: an app that asks for 100 characters gets a budget of 500.
constexpr std::int64_t kMinimumReadCharacters = 500;

// "e", an optional sign, then one or more decimal digits; at most 16 characters.
bool isElementRef(std::string_view ref) {
    // The length test comes first so that front() is not called on an empty view. "e" alone is
    // refused here too.
    if (ref.size() < 2 || ref.size() > kMaximumRefCharacters || ref.front() != 'e') {
        return false;
    }
    std::string_view number = ref.substr(1);
    // `ref` holds at least two characters at this point, so `number` is not empty and front() is
    // defined.
    if (number.front() == '+' || number.front() == '-') {
        number.remove_prefix(1);
    }
    // "e-" passes the length test but leaves nothing after the sign. std::all_of is true over an
    // empty range, so the emptiness test is what refuses it; "e-12" passes both.
    return !number.empty() &&
           std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The reply object without its "url", when that "url" is exactly `expectUrl`.
std::optional<JSONObject> pageOf(const JSONValue& reply, const std::string& expectUrl) {
    const JSONObject* object = reply.ifObject();
    if (object == nullptr) {
        return std::nullopt;
    }
    const JSONValue* url = object->find("url");
    // The text must match byte for byte. An absent "url" and one that isn't a string count as a
    // changed page too.
    if (url == nullptr || url->ifString() == nullptr || *url->ifString() != expectUrl) {
        return std::nullopt;
    }
    JSONObject page = *object;
    page.erase("url");
    return page;
}

}  // namespace

// Turns a tab id from an app into a tab it may act on now: parse the id, ask the browser for the
// tab, then judge visibility, then the site. The returned `url` is the address that was judged;
// the callers send it along as "expectUrl", which ties their command to that page.
Task<BrowserConnector::UsableTab> BrowserConnector::usableTab(std::string tabId,
                                                              std::string agentId,
                                                              BrowserPolicy policy) {
    const std::optional<BrowserTabID> id = BrowserTabID::parse(tabId);
    if (!id) {
        throw ConnectorError::invalidArgument(
            "That isn't a tab id. Use one from list_tabs or open_page.");
    }
    if (!broker_->isConnected(id->browser)) {
        throw ConnectorError::needsPermission("The Orvell extension isn't connected in " +
                                              std::string(displayName(id->browser)) + ".");
    }
    JSONObject arguments{{"tabId", id->nativeId}};
    const JSONValue reply = co_await send("tab_info", std::move(arguments), id->browser);
    ExtensionTab tab;
    try {
        tab = reply.decoded<ExtensionTab>();
    } catch (const JsonError&) {
        throw ConnectorError::internalError(kUnexpectedAnswer);
    }
    // A private tab is refused even if this app opened it. Both reasons give the same answer, and
    // they are tested before the address, so an app learns nothing about the page of a tab it may
    // not see.
    if (tab.incognito || (!isOpenedTab(agentId, *id) && !seesAllTabs(policy))) {
        throw ConnectorError::notFound(kNoSuchTab);
    }
    if (!tab.url) {
        throw ConnectorError::hiddenByRules("That tab isn't on a web page.");
    }
    // The local variable hides the function of the same name, hence the `browser::` qualifier.
    const SiteVerdict verdict = browser::verdict(policy, *tab.url);
    if (!verdict.isAllowed()) {
        throw ConnectorError::hiddenByRules(verdict.refusal(SiteRules::host(*tab.url)));
    }
    // Copied before the next line moves `tab`, which takes its own url along.
    std::string url = *tab.url;
    co_return UsableTab{*id, std::move(tab), std::move(url)};
}

// Reads in two steps, usableTab and then "read_page". The page can change between them, so the
// reply counts only when it names the address that usableTab judged; otherwise the app is told to
// read again.
Task<ReadPageResult> BrowserConnector::readPage(BrowserPolicy policy, CallAgent agent,
                                                ReadPageArguments args) {
    const UsableTab usable = co_await usableTab(args.tabId, agent.agentId, policy);
    // An absent value becomes the default; the result is then held between the minimum and
    // maximumCharacters.
    const std::int64_t budget =
        std::clamp(args.maxCharacters.value_or(ReadPageArguments::defaultCharacters),
                   kMinimumReadCharacters, ReadPageArguments::maximumCharacters);
    JSONObject arguments{
        {"tabId", usable.id.nativeId}, {"expectUrl", usable.url}, {"maxCharacters", budget}};
    const JSONValue reply = co_await send("read_page", std::move(arguments), usable.id.browser);
    std::optional<JSONObject> page = pageOf(reply, usable.url);
    // `page` is none when the reply isn't an object or names another address than `usable.url`.
    if (!page || !verdict(policy, usable.url).isAllowed()) {
        throw ConnectorError::invalidArgument(kReadChanged);
    }
    // Built from the "tab_info" reply, so title and active state are those from just before the
    // read.
    std::optional<BrowserTabView> view = tabView(usable.tab, usable.id.browser, agent.agentId);
    if (!view) {
        throw ConnectorError::invalidArgument(kReadChanged);
    }
    // Braced initialisers run left to right: by the time the second is reached `view` has been
    // moved from, so the host is taken out first.
    std::string host = view->host;
    co_return ReadPageResult{std::move(*view), std::move(host), std::string(untrustedNotice),
                             JSONValue(std::move(*page))};
}

// Follows the same two steps as readPage, with the picture in place of the text.
Task<ScreenshotResult> BrowserConnector::screenshotTab(BrowserPolicy policy, CallAgent agent,
                                                       TabArguments args) {
    const UsableTab usable = co_await usableTab(args.tabId, agent.agentId, policy);
    // True for a tab this app opened. One it sees merely because its rules show all tabs is sent
    // with false.
    const bool mayActivate = isOpenedTab(agent.agentId, usable.id);
    JSONObject arguments{
        {"tabId", usable.id.nativeId}, {"expectUrl", usable.url}, {"mayActivate", mayActivate}};
    const JSONValue reply = co_await send("screenshot", std::move(arguments), usable.id.browser);
    std::optional<JSONObject> image = pageOf(reply, usable.url);
    // Points into `image`, so it is valid only until `image` is moved into the result. A changed
    // page and a reply without a "data" string end in the same error.
    const JSONValue* data = image ? image->find("data") : nullptr;
    if (data == nullptr || data->ifString() == nullptr) {
        throw ConnectorError::invalidArgument(kPictureChanged);
    }
    std::optional<BrowserTabView> view = tabView(usable.tab, usable.id.browser, agent.agentId);
    if (!view) {
        throw ConnectorError::invalidArgument(kPictureChanged);
    }
    std::string host = view->host;
    co_return ScreenshotResult{std::move(*view), std::move(host), std::string(untrustedNotice),
                               JSONValue(std::move(*image))};
}

// Checks the ref before anything is sent, so a malformed one costs no round trip. If usableTab or
// send throws, recordAction isn't reached and the click isn't counted.
Task<PageActionResult> BrowserConnector::click(BrowserPolicy policy, CallAgent agent,
                                               ClickArguments args, ActionReservation reservation) {
    if (!isElementRef(args.ref)) {
        throw ConnectorError::invalidArgument(kNotARef);
    }
    const UsableTab usable = co_await usableTab(args.tabId, agent.agentId, policy);
    // What the element does isn't known here, so this method refuses no submit or purchase itself;
    // both limits travel with the command.
    JSONObject arguments{{"tabId", usable.id.nativeId},
                         {"expectUrl", usable.url},
                         {"ref", args.ref},
                         {"allowSubmit", allowsFormSubmit(policy)},
                         {"allowPurchase", allowsPurchases(policy)}};
    const JSONValue reply = co_await send("click", std::move(arguments), usable.id.browser);
    // The extension accepted the action: it counts, whatever its reply says.
    recordAction(agent.agentId);
    reservation.release();
    co_return landing(reply, usable.id.browser, usable.id, agent.agentId, policy);
}

// The tests that need only the arguments and the policy come first, so a bad ref, a text that is
// too long or a forbidden submit fails before the browser is asked anything.
Task<PageActionResult> BrowserConnector::typeText(BrowserPolicy policy, CallAgent agent,
                                                  TypeTextArguments args,
                                                  ActionReservation reservation) {
    if (!isElementRef(args.ref)) {
        throw ConnectorError::invalidArgument(kNotARef);
    }
    if (characterCount(args.text) >
        static_cast<std::size_t>(TypeTextArguments::maximumCharacters)) {
        throw ConnectorError::invalidArgument("text can be at most " +
                                              std::to_string(TypeTextArguments::maximumCharacters) +
                                              " characters.");
    }
    // `submit` is the app's wish and "allowSubmit" the policy's limit. After this test a true
    // `submit` implies a true limit, while false with true is an ordinary call that only types.
    const bool submit = args.submit.value_or(false);
    if (submit && !allowsFormSubmit(policy)) {
        throw ConnectorError::changeNotAllowed(
            "This app may type but not submit forms. Leave submit off, or ask the user.");
    }
    const UsableTab usable = co_await usableTab(args.tabId, agent.agentId, policy);
    JSONObject arguments{{"tabId", usable.id.nativeId},
                         {"expectUrl", usable.url},
                         {"ref", args.ref},
                         {"text", args.text},
                         {"submit", submit},
                         {"allowSubmit", allowsFormSubmit(policy)},
                         {"allowPurchase", allowsPurchases(policy)}};
    const JSONValue reply = co_await send("type_text", std::move(arguments), usable.id.browser);
    // Counted before landing, which throws when it can't decode the reply: by then the text has
    // already gone to the page.
    recordAction(agent.agentId);
    reservation.release();
    co_return landing(reply, usable.id.browser, usable.id, agent.agentId, policy);
}

}  // namespace orvell::browser
