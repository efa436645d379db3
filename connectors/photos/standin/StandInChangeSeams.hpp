#pragma once

// Seams of the stand-in photo library's changes, shared by every library object of the process.
//
// ChangeConfirmation stands in for the system asking the person before photos or an album are
// deleted: it answers whether the deletion may go ahead (no seam set: yes). A "no" fails the
// change with PhotoLibraryError::declined.
//
// The before-commit hook runs after a change's file work and before its catalog commit; tests
// throw from it to see that a failed change leaves catalog and files as they were.

#include <cstddef>
#include <functional>

namespace orvell::photos::standin {

enum class ConfirmedChange { deleteAssets, deleteAlbum };

using ChangeConfirmation = std::function<bool(ConfirmedChange change, std::size_t count)>;
void setChangeConfirmation(ChangeConfirmation confirmation);

void setBeforeCommitHook(std::function<void()> hook);

}  // namespace orvell::photos::standin
