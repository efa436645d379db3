#pragma once

// InotifyFileEventSource: a FileEventSource over one inotify descriptor read by one thread of its
// own, which posts each event to the loop of the watch it belongs to. A change of content is a
// write; a change of attributes is attrib and link (inotify does not tell them apart); the
// deletion of the watched file or the end of its watch is a delete; its move a rename; an entry
// created, deleted or moved in a watched folder a write naming the entry (changes inside the
// entries are not reported). When the kernel's queue overflows, every watch gets a write.
//
// The kernel reports a file's deletion only once the file is freed: a file replaced by a rename
// while someone still holds it open reports nothing until then. Watch the folder to see the
// replacement at once.
//
// Watches may outlive the source; they then never fire again.

#include <memory>
#include <thread>

#include "platform/files/FileEventSource.hpp"

namespace orvell {

class InotifyFileEventSource final : public FileEventSource {
public:
    // Throws std::system_error when the system gives no inotify descriptor or thread.
    InotifyFileEventSource();
    ~InotifyFileEventSource() override;
    InotifyFileEventSource(const InotifyFileEventSource&) = delete;
    InotifyFileEventSource& operator=(const InotifyFileEventSource&) = delete;

    std::unique_ptr<FileWatch> watch(const std::filesystem::path& path, MainLoop& loop,
                                     Handler handler) override;

    struct Core;

private:
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace orvell
