#pragma once

// ContentWalkFileSearch: the main search engine on a computer without a metadata index. It walks
// the shared folders as the name walk does (FolderWalk) and returns, in walk order, the items
// whose names contain the query (case- and diacritic-blind, folders and files alike) and, with
// `contents`, the regular text files of at most 1 MiB that hold a word beginning with the query.
// It ends the walk at `limit` results, after `maximumVisited` entries or once `maximumReadBytes`
// were read, answering what it found so far.

#include <cstdint>

#include "connectors/files/FileSearching.hpp"

namespace orvell::files {

class ContentWalkFileSearch final : public FileSearching {
public:
    static constexpr std::int64_t defaultMaximumVisited = 1'000'000;
    static constexpr std::int64_t defaultMaximumReadBytes = 256LL * 1024 * 1024;
    static constexpr std::int64_t maximumFileBytes = 1024 * 1024;

    explicit ContentWalkFileSearch(std::int64_t maximumVisited = defaultMaximumVisited,
                                   std::int64_t maximumReadBytes = defaultMaximumReadBytes)
        : maximumVisited_(maximumVisited), maximumReadBytes_(maximumReadBytes) {}

    std::optional<std::vector<std::filesystem::path>> search(
        const std::string& query, const std::vector<std::filesystem::path>& folders, bool contents,
        std::int64_t limit) override;

    // Whether `foldedText` holds `foldedQuery` at the start of a word (both folded for matching).
    static bool hasWordStartingWith(std::string_view foldedText, std::string_view foldedQuery);

private:
    std::int64_t maximumVisited_;
    std::int64_t maximumReadBytes_;
};

}  // namespace orvell::files
