#pragma once

// NameWalkFileSearch: the search engine that always answers. It walks the shared folders depth
// first, children in byte order, through folder fds (never into links or packages; a package
// itself can match), skips names beginning with ".", and returns the items whose names contain
// the query, case- and diacritic-blind. It looks at no more than `maximumVisited` entries over
// all folders and stops at `limit` matches. Contents are never searched.

#include <cstdint>

#include "connectors/files/FileSearching.hpp"

namespace orvell::files {

class NameWalkFileSearch final : public FileSearching {
public:
    explicit NameWalkFileSearch(std::int64_t maximumVisited = 20000)
        : maximumVisited_(maximumVisited) {}

    std::optional<std::vector<std::filesystem::path>> search(
        const std::string& query, const std::vector<std::filesystem::path>& folders, bool contents,
        std::int64_t limit) override;

private:
    std::int64_t maximumVisited_;
};

}  // namespace orvell::files
