#pragma once

// FileEventSource: tells a loop when a file or folder changes. `watch` opens the path for events
// only (no watch when it cannot be opened) and delivers each event on the given loop until the
// watch is cancelled or destroyed. A folder reports changes of its entries as writes and names
// the entry; a file reports writes, attribute and link-count changes, and its own deletion or
// move. Watches hold no lock while their handler runs.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/runtime/MainLoop.hpp"
#include "platform/runtime/UniqueFunction.hpp"

namespace orvell {

// What happened to a watched path; several flags may come together.
struct FileEventFlags {
    static constexpr std::uint32_t write = 1u << 0;
    static constexpr std::uint32_t extend = 1u << 1;
    static constexpr std::uint32_t deleted = 1u << 2;
    static constexpr std::uint32_t renamed = 1u << 3;
    static constexpr std::uint32_t attrib = 1u << 4;
    static constexpr std::uint32_t link = 1u << 5;

    std::uint32_t bits = 0;

    bool has(std::uint32_t flag) const { return (bits & flag) != 0; }
    bool operator==(const FileEventFlags&) const = default;
};

struct FileEvent {
    FileEventFlags flags;
    // For a folder's entry changes, the entry's name; empty otherwise.
    std::string entry{};

    bool operator==(const FileEvent&) const = default;
};

// One active watch. Cancelling (or destroying) it on the loop's thread guarantees that its handler
// never runs again; the handler is released at once unless it is running.
class FileWatch {
public:
    FileWatch() = default;
    explicit FileWatch(UniqueFunction<void()> cancel) : cancel_(std::move(cancel)) {}
    ~FileWatch() { cancel(); }
    FileWatch(FileWatch&& other) noexcept = default;
    FileWatch& operator=(FileWatch&& other) noexcept;
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    void cancel();

private:
    UniqueFunction<void()> cancel_;
};

class FileEventSource {
public:
    using Handler = UniqueFunction<void(const FileEvent&)>;

    virtual ~FileEventSource() = default;

    // Watches `path`; none when it cannot be opened (it does not exist, access is refused).
    // `handler` runs on `loop`, which outlives the watch.
    virtual std::unique_ptr<FileWatch> watch(const std::filesystem::path& path, MainLoop& loop,
                                             Handler handler) = 0;
};

}  // namespace orvell
