/*
 * Answers tool calls on the user's reminders under the rules held for the calling app. A call goes
 * from handle to runTool, which looks up the app's rule sets once and passes them on; the helpers
 * further down narrow the store's lists to those the rules let through, and look for a reminder in
 * those lists alone. The ids given out are made from the store's identifiers with the key in the
 * saved state, so an incoming id is matched by encoding each candidate and comparing. A policies
 * frame replaces the rules that later calls read, then the delegate is told.
 */
#include "connectors/reminders/RemindersConnector.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "connectors/reminders/ReminderIdentifierCodec.hpp"
#include "kit/protocol/json/JsonErrors.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/logging/Logger.hpp"
#include "platform/state/StampCounter.hpp"

namespace orvell::reminders {

namespace {

constexpr const char* kNoRulesMessage = "The user hasn't let this app use Reminders on this Mac.";
constexpr const char* kNeedsAccessMessage =
    "Orvell Reminders needs full access to Reminders (System Settings \u203A Privacy & Security "
    "\u203A Reminders).";
constexpr const char* kPoliciesDroppedMessage =
    "A policies frame didn't decode; dropped the rules in force";

// The logger is built on first use, so it does not depend on the order in which static objects of
// other files are initialised.
const Logger& connectorLog() {
    static const Logger logger(std::string(OrvellIdentity::remindersBundleIdentifier), "connector");
    return logger;
}

// Turns a store error into the failure an app receives. A missing reminder and a missing list
// share one code and differ in the message; a failed save leaves the switch and carries the
// store's own text as an internal error. The switch has no default, so a compiler can warn when a
// new kind lacks a case.
ConnectorFailure failureOf(const RemindersStoreError& error) {
    switch (error.kind()) {
        case RemindersStoreError::Kind::notAuthorized:
            return {ConnectorErrorCode::needsPermission, kNeedsAccessMessage};
        case RemindersStoreError::Kind::notFound:
            return {ConnectorErrorCode::notFound, "No such reminder."};
        case RemindersStoreError::Kind::listNotFound:
            return {ConnectorErrorCode::notFound, "No such list."};
        case RemindersStoreError::Kind::saveFailed:
            break;
    }
    return {ConnectorErrorCode::internalError, error.what()};
}

}  // namespace

// An empty clock function falls back to the system clock, so now_ can be called without a test.
// Both pointers must be set, because the other methods dereference them directly.
RemindersConnector::RemindersConnector(std::shared_ptr<RemindersStore> store,
                                       std::shared_ptr<RemindersStateStore> state,
                                       TimeZone timeZone, std::function<Date()> now)
    : store_(std::move(store)),
      state_(std::move(state)),
      timeZone_(std::move(timeZone)),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

void RemindersConnector::setDelegate(std::weak_ptr<RemindersConnectorDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<RemindersConnectorDelegate> RemindersConnector::delegate() const {
    std::lock_guard lock(delegateMutex_);
    // The caller gets a strong reference, so the delegate cannot be destroyed in the middle of a
    // callback; it is null once the owner has let go.
    return delegate_.lock();
}

void RemindersConnector::tellDelegateOfChange() {
    // The mutex is already released when the callback runs, since delegate() holds it only while
    // taking the reference. The delegate may therefore call setDelegate from inside without a
    // deadlock.
    if (std::shared_ptr<RemindersConnectorDelegate> delegate = this->delegate()) {
        delegate->connectorDidChange();
    }
}

std::int64_t RemindersConnector::nowMilliseconds() const {
    return wholeMilliseconds(now_());
}

std::string RemindersConnector::listIdOf(std::string_view identifier) const {
    const RemindersConnectorState state = state_->state();
    return ReminderIdentifierCodec(state.idKey.bytes).listId(identifier);
}

// ---- manifest and policies ----

ConnectorManifest RemindersConnector::manifest() {
    const PermissionStatus status = store_->authorization();
    ConnectorManifest manifest;
    manifest.id = ConnectorID::reminders;
    manifest.name = "Reminders";
    manifest.version = std::string(manifestVersion);
    // Any status other than granted reports the connector as needing permission, while the
    // permission entry below keeps the exact status. The tools are listed in both cases.
    manifest.state = status == PermissionStatus::granted ? ConnectorState::ready
                                                         : ConnectorState::needsPermission;
    manifest.permissions.push_back(
        ConnectorPermission{PermissionKind::reminders, std::nullopt, std::nullopt, status});
    // The list comes from the enum itself, so a new tool is announced as soon as it has an
    // enumerator; runTool needs a case for it too.
    for (RemindersTool tool : allCases<RemindersTool>()) {
        manifest.tools.emplace_back(rawValue(tool));
    }
    manifest.events.emplace_back(RemindersEvent::reminderChanged);
    return manifest;
}

void RemindersConnector::setPolicies(const ConnectorPoliciesFrame<JSONValue>& frame) {
    std::optional<ConnectorPoliciesFrame<RemindersRules>> decoded;
    try {
        decoded = frame.decodingRules<RemindersRules>();
    } catch (const std::exception&) {
        // Rules that may have narrowed what an app may do cannot be read: no app keeps rules it
        // may no longer have.
        connectorLog().error(kPoliciesDroppedMessage);
        // The empty set of agents takes the same path as a frame that decoded, so the change is
        // saved and the delegate told here as well.
        decoded = ConnectorPoliciesFrame<RemindersRules>{ConnectorID::reminders, {}};
    }
    setPolicies(*decoded);
}

void RemindersConnector::setPolicies(const ConnectorPoliciesFrame<RemindersRules>& frame) {
    // The delegate is told only after update has returned, so what it reads from the state already
    // holds the new rules.
    state_->update([&](RemindersConnectorState& state) { state.policies.apply(frame.agents); });
    tellDelegateOfChange();
}

// ---- calls ----

ResultFrame RemindersConnector::handle(const CallFrame& frame) {
    ConnectorFailure failure;
    try {
        return ResultFrame{frame.id, CallOutcome::success(runTool(frame))};
    } catch (const ConnectorError& error) {
        // The first matching handler wins, so the specific error types must stand before
        // std::exception: placed after it, a type derived from it would lose its own code and
        // become an internal error.
        failure = error.failure();
    } catch (const RemindersStoreError& error) {
        failure = failureOf(error);
    } catch (const std::exception& error) {
        failure = ConnectorError::internalError(error.what()).failure();
    } catch (...) {
        failure = ConnectorError::internalError("An unexpected error happened.").failure();
    }
    return ResultFrame{frame.id, CallOutcome::failure(std::move(failure))};
}

JSONObject RemindersConnector::runTool(const CallFrame& frame) {
    const std::optional<RemindersTool> tool = fromRawValue<RemindersTool>(frame.tool);
    if (!tool) {
        throw ConnectorError::invalidArgument("Reminders has no tool named " + frame.tool + ".");
    }
    // A call without an app has no rules to apply, so only the tool that lists the reminder lists
    // is answered, with every list; any other tool is refused before the store is touched.
    if (!frame.agent) {
        if (*tool == RemindersTool::listReminderLists) {
            return encodeToolResult(listChoices());
        }
        throw ConnectorError::invalidArgument(frame.tool + " needs an app.");
    }
    const std::string& agentId = frame.agent->agentId;
    // The policy is held by value, so ruleSets below refers to this copy and stays valid for the
    // whole call, even if the stored rules are replaced meanwhile.
    const std::optional<HeldPolicy<RemindersRules>> policy =
        state_->state().policies.effective(agentId);
    // Empty rule sets must be refused here: std::all_of is true for an empty range, so
    // visibleLists would otherwise show the app every list. The error code depends on whether the
    // tool writes.
    if (!policy || policy->access == AccessLevel::off || policy->ruleSets.empty()) {
        throw isWrite(*tool) ? ConnectorError::changeNotAllowed(kNoRulesMessage)
                             : ConnectorError::hiddenByRules(kNoRulesMessage);
    }
    const AccessLevel access = policy->access;
    const RuleSets& ruleSets = policy->ruleSets;
    // Arguments are decoded inside each case, after the rules check, so an app without rules gets
    // the rules error even when its arguments are malformed.
    switch (*tool) {
        case RemindersTool::listReminderLists:
            return encodeToolResult(handleListLists(access, ruleSets));
        case RemindersTool::listReminders:
            return encodeToolResult(handleListReminders(
                access, ruleSets, decodeToolArguments<ListRemindersArguments>(frame)));
        case RemindersTool::createReminder:
            return encodeToolResult(handleCreate(
                agentId, access, ruleSets, decodeToolArguments<CreateReminderArguments>(frame)));
        case RemindersTool::updateReminder:
            return encodeToolResult(handleUpdate(
                agentId, access, ruleSets, decodeToolArguments<UpdateReminderArguments>(frame)));
        case RemindersTool::completeReminder:
            return encodeToolResult(handleComplete(
                agentId, access, ruleSets, decodeToolArguments<CompleteReminderArguments>(frame)));
        case RemindersTool::deleteReminder:
            return encodeToolResult(handleDelete(
                agentId, access, ruleSets, decodeToolArguments<DeleteReminderArguments>(frame)));
    }
    throw ConnectorError::invalidArgument("Reminders has no tool named " + frame.tool + ".");
}

// ---- the rules shared by every tool ----

ListReminderListsResult RemindersConnector::listChoices() {
    const std::vector<ReminderListRecord> lists = store_->lists();
    const RemindersConnectorState state = state_->state();
    // One codec serves the whole loop, so all ids in the answer come from the same copy of the
    // key.
    const ReminderIdentifierCodec codec(state.idKey.bytes);
    ListReminderListsResult result;
    result.timeZone = timeZone_.identifier();
    for (const ReminderListRecord& list : lists) {
        result.lists.push_back(ReminderListSummary{codec.listId(list.identifier), list.title,
                                                   list.sourceTitle, std::nullopt, std::nullopt});
    }
    return result;
}

std::vector<RemindersConnector::VisibleList> RemindersConnector::visibleLists(
    const RuleSets& ruleSets) {
    const std::vector<ReminderListRecord> lists = store_->lists();
    const RemindersConnectorState state = state_->state();
    const ReminderIdentifierCodec codec(state.idKey.bytes);
    std::vector<VisibleList> visible;
    for (const ReminderListRecord& list : lists) {
        // The rules name lists by opaque id and not by the store's identifier, so the id has to be
        // made before they can be asked.
        std::string id = codec.listId(list.identifier);
        const bool seen =
            std::all_of(ruleSets.begin(), ruleSets.end(),
                        [&](const RemindersRules& rules) { return rules.allowsSeeing(id); });
        if (seen) {
            visible.push_back(VisibleList{std::move(id), list});
        }
    }
    return visible;
}

bool RemindersConnector::canChange(AccessLevel access, const RuleSets& ruleSets,
                                   const VisibleList& list) {
    // Four conditions must hold together: write access, at least one rule set, a list that itself
    // accepts changes, and consent from every rule set. The test for emptiness is needed because
    // std::all_of would answer true without any rules.
    return access == AccessLevel::write && !ruleSets.empty() && list.record.allowsModifications &&
           std::all_of(ruleSets.begin(), ruleSets.end(),
                       [&](const RemindersRules& rules) { return rules.allowsChanging(list.id); });
}

RemindersConnector::VisibleList RemindersConnector::changeableList(std::string_view listId,
                                                                   AccessLevel access,
                                                                   const RuleSets& ruleSets) {
    // Access is checked first, so a read-only app is refused without reading the store.
    if (access != AccessLevel::write || ruleSets.empty()) {
        throw ConnectorError::changeNotAllowed(
            "The user lets this app read reminders, not change them.");
    }
    for (VisibleList& list : visibleLists(ruleSets)) {
        if (list.id != listId) {
            continue;
        }
        // canChange would refuse this list too; the separate test lets the message name Reminders,
        // and not the user's rules, as the reason.
        if (!list.record.allowsModifications) {
            throw ConnectorError::changeNotAllowed("Reminders doesn't allow changes to " +
                                                   list.record.title + ".");
        }
        if (!canChange(access, ruleSets, list)) {
            throw ConnectorError::changeNotAllowed("The user hasn't let this app change " +
                                                   list.record.title + ".");
        }
        // The loop variable is a reference into a temporary vector that lives until the loop ends,
        // so the element is moved out explicitly to spare a copy.
        return std::move(list);
    }
    // A hidden list and a list that does not exist end in the same error, so the app cannot learn
    // from it which of the two it named.
    throw ConnectorError::hiddenByRules("That list isn't one this app may see.");
}

RemindersConnector::FoundReminder RemindersConnector::findReminder(std::string_view reminderId,
                                                                   const RuleSets& ruleSets) {
    const std::vector<VisibleList> lists = visibleLists(ruleSets);
    std::map<std::string, const VisibleList*> byIdentifier;
    std::vector<std::string> identifiers;
    for (const VisibleList& list : lists) {
        // The map points into lists, which must stay unchanged until the function returns.
        byIdentifier.emplace(list.record.identifier, &list);
        identifiers.push_back(list.record.identifier);
    }
    const std::vector<ReminderRecord> reminders = store_->reminders(identifiers);
    const RemindersConnectorState state = state_->state();
    const ReminderIdentifierCodec codec(state.idKey.bytes);
    for (const ReminderRecord& reminder : reminders) {
        // An opaque id is not turned back into a store identifier; each reminder is encoded until
        // one matches, so the cost grows with the number of reminders in the visible lists.
        if (codec.reminderId(reminder.identifier) != reminderId) {
            continue;
        }
        const auto list = byIdentifier.find(reminder.listIdentifier);
        // The reminder's list is looked up among the visible ones even though only those were
        // requested. With the id already matched, a list outside them ends the search in the same
        // error as an unknown id.
        if (list == byIdentifier.end()) {
            break;
        }
        return FoundReminder{*list->second, reminder};
    }
    throw ConnectorError::notFound("No reminder with that id in the lists this app may see.");
}

}  // namespace orvell::reminders
