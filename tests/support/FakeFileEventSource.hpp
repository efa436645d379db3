#pragma once

// A FileEventSource for tests on virtual time: a path can be watched while the test says it
// exists; `fire` posts an event to every live watch of a path, as the system would.

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/files/FileEventSource.hpp"

namespace orvell::testing {

class FakeFileEventSource final : public FileEventSource {
public:
    void setExists(const std::filesystem::path& path, bool exists) {
        if (exists) {
            existing_.insert(path);
        } else {
            existing_.erase(path);
        }
    }

    std::unique_ptr<FileWatch> watch(const std::filesystem::path& path, MainLoop& loop,
                                     Handler handler) override {
        if (!existing_.contains(path)) {
            return nullptr;
        }
        auto entry = std::make_shared<Entry>(
            Entry{path, &loop, std::make_shared<Handler>(std::move(handler))});
        entries_.push_back(entry);
        ++opened_[path];
        return std::make_unique<FileWatch>([entry] { entry->handler.reset(); });
    }

    void fire(const std::filesystem::path& path, FileEvent event) {
        for (const auto& entry : entries_) {
            if (entry->path == path && entry->handler) {
                entry->loop->post([entry, event] {
                    if (const auto handler = entry->handler) {
                        (*handler)(event);
                    }
                });
            }
        }
    }

    // Watches of the path that are not cancelled.
    int liveWatches(const std::filesystem::path& path) const {
        int count = 0;
        for (const auto& entry : entries_) {
            count += entry->path == path && entry->handler ? 1 : 0;
        }
        return count;
    }
    // How many watches of the path were ever opened.
    int timesOpened(const std::filesystem::path& path) const {
        const auto it = opened_.find(path);
        return it == opened_.end() ? 0 : it->second;
    }

private:
    struct Entry {
        std::filesystem::path path;
        MainLoop* loop;
        std::shared_ptr<Handler> handler;
    };
    std::set<std::filesystem::path> existing_;
    std::vector<std::shared_ptr<Entry>> entries_;
    std::map<std::filesystem::path, int> opened_;
};

}  // namespace orvell::testing
