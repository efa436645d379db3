#pragma once

// A search engine over shared folders: the items whose names (and, with `contents`, whose texts)
// match `query` below the given folders, at most `limit` of them, in the engine's order. None
// when the engine could not answer at all (the connector then asks its fallback engine); an empty
// list is an answer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvell::files {

class FileSearching {
public:
    virtual ~FileSearching() = default;
    virtual std::optional<std::vector<std::filesystem::path>> search(
        const std::string& query, const std::vector<std::filesystem::path>& folders, bool contents,
        std::int64_t limit) = 0;
};

}  // namespace orvell::files
