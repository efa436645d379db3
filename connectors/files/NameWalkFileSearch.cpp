#include "connectors/files/NameWalkFileSearch.hpp"

#include "connectors/files/FolderWalk.hpp"
#include "connectors/files/TextFolding.hpp"

namespace orvell::files {

std::optional<std::vector<std::filesystem::path>> NameWalkFileSearch::search(
    const std::string& query, const std::vector<std::filesystem::path>& folders, bool,
    std::int64_t limit) {
    const std::string foldedQuery = foldedForMatching(query);
    std::int64_t visited = 0;
    std::vector<std::filesystem::path> results;
    walkFolders(folders, [&](const WalkEntry& entry) {
        if (visited + 1 > maximumVisited_ || static_cast<std::int64_t>(results.size()) >= limit) {
            return false;
        }
        ++visited;
        if (containsFolded(entry.name, foldedQuery)) {
            results.push_back(entry.folderPath / entry.name);
        }
        return true;
    });
    return results;
}

}  // namespace orvell::files
