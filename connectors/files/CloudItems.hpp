#pragma once

// CloudItems: which items of the shared folders have their contents on this computer, and the
// request to fetch one that has not. A folder kept by a sync service may hold placeholders whose
// contents arrive only when asked for. `LocalCloudItems` is the plain disk: everything is local
// and there is nothing to fetch.

#include <filesystem>
#include <optional>

namespace orvell::files {

class CloudItems {
public:
    virtual ~CloudItems() = default;
    // Whether the item's contents are here; none when the item cannot be examined.
    virtual std::optional<bool> isDownloaded(const std::filesystem::path& url) = 0;
    // Asks for the item's contents to be fetched; throws when the request is refused.
    virtual void startDownloading(const std::filesystem::path& url) = 0;
};

class LocalCloudItems final : public CloudItems {
public:
    std::optional<bool> isDownloaded(const std::filesystem::path&) override { return true; }
    void startDownloading(const std::filesystem::path&) override {}
};

}  // namespace orvell::files
