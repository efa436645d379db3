/*
 * Ends a watch by running its cancel function at most once: `cancel` empties `cancel_` before it
 * makes the call.
 */
#include "platform/files/FileEventSource.hpp"

namespace orvell {

FileWatch& FileWatch::operator=(FileWatch&& other) noexcept {
    if (this != &other) {
        cancel();
        cancel_ = std::move(other.cancel_);
    }
    return *this;
}

void FileWatch::cancel() {
    if (auto cancel = std::exchange(cancel_, nullptr)) {
        cancel();
    }
}

}  // namespace orvell
