/*
 * Folds the rule sets of one app's policy into single answers. The yes-or-no questions go through
 * the policy's `all`, so one refusing rule set is enough for a no. Reading and changing differ in
 * the access level they ask for before any rule set is consulted.
 */
#include "connectors/files/FilesPolicy.hpp"

#include <algorithm>

namespace orvell::files {

bool canSee(const FilesPolicy& policy, std::string_view folderId) {
    return policy.access != AccessLevel::off &&
           policy.all([&](const FilesRules& rules) { return rules.allowsSeeing(folderId); });
}

bool canChange(const FilesPolicy& policy, std::string_view folderId) {
    return policy.access == AccessLevel::write &&
           policy.all([&](const FilesRules& rules) { return rules.allowsChanging(folderId); });
}

bool includesHidden(const FilesPolicy& policy) {
    return policy.all([](const FilesRules& rules) { return rules.includeHidden; });
}

bool allows(const FilesPolicy& policy, FileKind kind) {
    return policy.all([&](const FilesRules& rules) {
        return std::find(rules.fileKinds.begin(), rules.fileKinds.end(), kind) !=
               rules.fileKinds.end();
    });
}

bool allows(const FilesPolicy& policy, FileEntryKind kind) {
    // A kind with no `FileKind` counterpart passes here without any rule set being asked, so it
    // passes even under a policy that holds none.
    const std::optional<FileKind> judged = fileKind(kind);
    return !judged || allows(policy, *judged);
}

bool allowsDelete(const FilesPolicy& policy) {
    return policy.access == AccessLevel::write &&
           policy.all([](const FilesRules& rules) { return rules.allowDelete; });
}

std::int64_t changesPerDay(const FilesPolicy& policy) {
    // `front()` below needs at least one rule set. Caps of 50, 20 and 30 give 20.
    if (policy.ruleSets.empty()) {
        return 0;
    }
    std::int64_t smallest = policy.ruleSets.front().changesPerDay;
    for (const FilesRules& rules : policy.ruleSets) {
        smallest = std::min(smallest, rules.changesPerDay);
    }
    return smallest;
}

}  // namespace orvell::files
