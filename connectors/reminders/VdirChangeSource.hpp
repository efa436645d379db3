#pragma once

// VdirChangeSource: tells listeners when anything changes in a task folder tree
// (VdirRemindersStore's layout): it watches the root, every account folder and every list folder,
// and watches again whenever folders come or go. While the root does not exist it watches the
// root's parent for it. Watches run on one loop; listeners are called there.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "connectors/reminders/RemindersStore.hpp"
#include "platform/files/FileEventSource.hpp"

namespace orvell::reminders {

class VdirChangeSource final : public RemindersChangeSource {
public:
    // `events` and `loop` outlive the source. Nothing is watched before start().
    VdirChangeSource(std::filesystem::path root, FileEventSource& events, MainLoop& loop);
    ~VdirChangeSource() override;
    VdirChangeSource(const VdirChangeSource&) = delete;
    VdirChangeSource& operator=(const VdirChangeSource&) = delete;

    // Opens the watches; on the loop. Destroy the source on the loop too.
    void start();

    std::uint64_t subscribe(Callback callback) override;
    void unsubscribe(std::uint64_t token) override;

    // The folders watched now (the root's parent while the root is missing).
    std::vector<std::filesystem::path> watched() const;

private:
    void rewatch();
    void eventArrived(const std::filesystem::path& folder, const FileEvent& event);

    const std::filesystem::path root_;
    FileEventSource& events_;
    MainLoop& loop_;
    std::map<std::filesystem::path, std::unique_ptr<FileWatch>> watches_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Callback> subscribers_;
    std::uint64_t nextToken_ = 0;
};

}  // namespace orvell::reminders
