#pragma once

// One app's Files rules as every Files tool judges them: pure functions of the app's effective
// policy. Every rule set must agree; a policy with no rule set allows nothing. `includesHidden`
// and both `allows` ignore the access level (the tools reach them only after the folder lookup,
// which needs access).

#include <cstdint>
#include <string_view>

#include "kit/protocol/policy/FilesRules.hpp"
#include "kit/protocol/policy/HeldPolicy.hpp"
#include "kit/schemas/FilesSchema.hpp"

namespace orvell::files {

using FilesPolicy = HeldPolicy<FilesRules>;

// Access not off, and every rule set names the folder.
bool canSee(const FilesPolicy& policy, std::string_view folderId);
// Access write, and every rule set lets the app see and change in the folder.
bool canChange(const FilesPolicy& policy, std::string_view folderId);
// Every rule set lets the app see hidden items.
bool includesHidden(const FilesPolicy& policy);
// Every rule set lists the kind; an empty list allows none.
bool allows(const FilesPolicy& policy, FileKind kind);
// Folders always; packages and other items as OTHER; the rest by the kind of the same name.
bool allows(const FilesPolicy& policy, FileEntryKind kind);
// Access write, and every rule set allows moving to the Trash.
bool allowsDelete(const FilesPolicy& policy);
// The smallest daily cap of the rule sets; 0 with none.
std::int64_t changesPerDay(const FilesPolicy& policy);

}  // namespace orvell::files
