// search_mac_files and list_mac_files through FilesConnector::handle over a generated tree, beside
// a bare walk doing the same work in the same run:
//
// - by name: ContentWalkFileSearch matching names, against fts with strcasestr on each name;
// - by contents: the same walk reading every text file, against fts reading each .txt file and
//   looking for the query with memmem;
// - listing: one page of a 10,000-entry folder, against readdir + fstatat + a byte sort.
//
// The tree (ORVELL_BENCH_FILES files, 100,000 by default, in folders of 1,000; 1 KiB texts) holds
// the query in a few names and texts late in walk order, so both sides walk all of it.

#include <dirent.h>
#include <fcntl.h>
#include <fts.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSupport.hpp"
#include "connectors/files/ContentWalkFileSearch.hpp"
#include "connectors/files/FilesConnector.hpp"
#include "connectors/files/NameWalkFileSearch.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/process/ProcessStartup.hpp"

namespace orvell::files {
namespace {

namespace fs = std::filesystem;

// The frames in the handle benchmarks, the texts and names of the tree, and the length 5 given to
// memmem all spell out this same word, so a new query must be changed in each of these places.
constexpr const char* kQuery = "zebra";
constexpr int kPerFolder = 1000;
constexpr int kListed = 10000;

// The words follow from n alone, so each run writes the same tree. As i * 3 mod 12 cycles through
// 0, 3, 6 and 9, a text repeats four words: n = 1 gives indexes 7, 10, 1, 4, that is "silver
// number stone orange". None of the words holds the query, so a match comes only from withQuery.
std::string textOf(int n, bool withQuery) {
    static const char* words[] = {"river",  "stone",  "paper", "light",  "orange", "window",
                                  "garden", "silver", "cloud", "market", "number", "letter"};
    std::string text;
    for (int i = 0; text.size() < 1024; ++i) {
        text += words[(n * 7 + i * 3) % 12];
        text += i % 12 == 11 ? '\n' : ' ';
    }
    if (withQuery) {
        // Six bytes replace six, so the length stays the same, and offset 700 lies well inside the
        // part that the cut to 1024 keeps.
        text.replace(700, 6, " zebra");
    }
    // The loop ends at or just past 1024 bytes; the cut makes each text exactly 1 KiB, even in the
    // middle of a word.
    text.resize(1024);
    return text;
}

struct Tree {
    Tree() {
        // mkdtemp writes the folder's real name over the X's, so this must be a writable array.
        char pattern[] = "/tmp/orvell-files-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        base = pattern;
        home = base / "home";
        root = home / "Shared";
        const char* count = std::getenv("ORVELL_BENCH_FILES");
        // The count is rounded down to whole folders and is at least one folder: 2,500 gives 2
        // folders and 2,000 files, while 0 or a word that is no number gives 1 folder and 1,000
        // files.
        const int files = count ? std::atoi(count) : 100000;
        const int folders = std::max(1, files / kPerFolder);
        for (int f = 0; f < folders; ++f) {
            char folder[32];
            std::snprintf(folder, sizeof folder, "folder-%04d", f);
            fs::create_directories(root / folder);
            for (int i = 0; i < kPerFolder; ++i) {
                // True for files 990 to 999 of the last folder. The five even ones get the query
                // in their name, the five odd ones in their text, which is where the expected
                // counts of 5 and 10 below come from.
                const bool late = f == folders - 1 && i >= kPerFolder - 10;
                char name[48];
                std::snprintf(name, sizeof name,
                              late && i % 2 == 0 ? "zebra-%04d.txt" : "file-%04d.txt", i);
                std::ofstream(root / folder / name, std::ios::binary)
                    << textOf(f * kPerFolder + i, late && i % 2 == 1);
            }
        }
        // A sibling of the searched folder, not a child, so the searches never walk these entries.
        listed = home / "Listed";
        fs::create_directories(listed);
        for (int i = 0; i < kListed; ++i) {
            std::ofstream(listed / ("entry " + std::to_string(i) + ".txt")) << "x";
        }
    }
    ~Tree() { fs::remove_all(base); }

    fs::path base;
    fs::path home;  // the person's home folder, holding the shared folders
    fs::path root;
    fs::path listed;
};

// Built by the first call and kept until the program exits. The benchmark registered first reaches
// it through connector() before its loop, so in registration order the building is not timed.
Tree& tree() {
    static Tree made;
    return made;
}

// A FilesConnector sharing both folders of the tree, with one agent allowed to read them. The
// steps depend on each other: the folders are added first, then their ids are read back from the
// store, and only then can the policy name those ids.
struct Connector {
    Connector() {
        home = tree().home;
        ::setenv("XDG_DATA_HOME", (home / "Data").c_str(), 1);
        FilesConnectorParts parts;
        parts.home = home;
        parts.search = std::make_shared<ContentWalkFileSearch>();
        parts.fallbackSearch = std::make_shared<NameWalkFileSearch>();
        connector = std::make_unique<FilesConnector>(std::move(parts));
        for (const fs::path& folder : {tree().root, tree().listed}) {
            connector->localSettings(
                {SharedFolderAction::add, std::nullopt, std::nullopt, folder.native()});
        }
        std::string ids;
        // Records are told apart by name, expected to be the last part of the path added above, so
        // renaming a folder in Tree means renaming it here. Other records are passed over and get
        // no place in the policy.
        for (const SharedFolderRecord& record : connector->store().state().folders) {
            if (record.name == "Shared") {
                sharedId = record.folderId;
            } else if (record.name == "Listed") {
                listedId = record.folderId;
            } else {
                continue;
            }
            // Builds the inside of a JSON array: ids a and b become "a","b", with the comma
            // written only before the second.
            ids += (ids.empty() ? "\"" : ",\"") + record.folderId + "\"";
        }
        // The agentId here must be the one frame() sends, as the rules are given to that agent.
        connector->setPolicies(decodeJson<ConnectorPoliciesFrame<FilesRules>>(
            R"({"connector":"files","agents":[{"agentId":"app","name":"App","access":"READ",)"
            R"("rules":{"folderIds":[)" +
            ids + "]}}]}"));
    }

    // The arguments are pasted between braces as they are, so the caller passes the members of a
    // JSON object without its braces, already quoted.
    CallFrame frame(const std::string& tool, const std::string& arguments) const {
        return decodeJson<CallFrame>(R"({"id":"c1","connector":"files","tool":")" + tool +
                                     R"(","arguments":{)" + arguments +
                                     R"(},"agent":{"agentId":"app","name":"App"},)"
                                     R"("deadlineMilliseconds":1000})");
    }

    fs::path home;
    std::string sharedId;
    std::string listedId;
    std::unique_ptr<FilesConnector> connector;
};

// Its constructor calls tree(), so the tree is finished first and destroyed last: the connector is
// gone before its folders are removed.
Connector& connector() {
    static Connector made;
    return made;
}

// A failed call throws its message rather than counting as no matches. A successful result must
// hold an array under "files"; this is not checked.
std::size_t countFiles(const ResultFrame& result) {
    const JSONObject* object = result.outcome.ifSuccess();
    if (object == nullptr) {
        throw std::runtime_error(result.outcome.ifFailure()->message);
    }
    return object->find("files")->ifArray()->size();
}

// fts passes pointers to its entry pointers. strcmp compares bytes whatever the locale.
int byteOrder(const FTSENT** a, const FTSENT** b) {
    return std::strcmp((*a)->fts_name, (*b)->fts_name);
}

// The bare walk: every entry beneath the folder in byte order, hidden names and links skipped,
// and only folders examined (FTS_NOSTAT: files are known by their directory entry's type, as
// the walk measured against it knows them).
template <class Visit>
void ftsWalk(const fs::path& folder, Visit visit) {
    char* paths[] = {const_cast<char*>(folder.c_str()), nullptr};
    // FTS_NOCHDIR keeps the working folder, so the paths handed to visit can be opened as they
    // stand.
    FTS* walk = ::fts_open(paths, FTS_PHYSICAL | FTS_NOCHDIR | FTS_NOSTAT, byteOrder);
    while (FTSENT* entry = ::fts_read(walk)) {
        // The level test spares the starting folder, whatever its name. FTS_SKIP keeps the walk
        // from descending into a hidden folder; without it the children would still be visited.
        if (entry->fts_level > 0 && entry->fts_name[0] == '.') {
            ::fts_set(walk, entry, FTS_SKIP);
            continue;
        }
        // fts returns a folder twice, before and after its contents; dropping FTS_DP visits it
        // once. Level 0 is the starting folder itself.
        if (entry->fts_info != FTS_DP && entry->fts_level > 0) {
            visit(entry);
        }
    }
    ::fts_close(walk);
}

void BM_SearchNamesThroughHandle(benchmark::State& state) {
    Connector& c = connector();
    const CallFrame frame =
        c.frame("search_mac_files",
                R"("query":"zebra","searchContents":false,"folderId":")" + c.sharedId + "\"");
    for (auto _ : state) {
        // The five names planted by Tree; a search that stopped early would fail here instead of
        // looking fast.
        if (countFiles(c.connector->handle(frame)) != 5) {
            state.SkipWithError("wrong matches");
        }
    }
}

void BM_SearchNamesBareFts(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::string> found;
        ftsWalk(tree().root, [&](FTSENT* entry) {
            if (::strcasestr(entry->fts_name, kQuery) != nullptr) {
                found.emplace_back(entry->fts_path);
            }
        });
        benchmark::DoNotOptimize(found);
    }
}

void BM_SearchContentsThroughHandle(benchmark::State& state) {
    Connector& c = connector();
    const CallFrame frame =
        c.frame("search_mac_files",
                R"("query":"zebra","searchContents":true,"folderId":")" + c.sharedId + "\"");
    for (auto _ : state) {
        // Five matches by name and five by text.
        if (countFiles(c.connector->handle(frame)) != 10) {
            state.SkipWithError("wrong matches");
        }
    }
}

void BM_SearchContentsBareFts(benchmark::State& state) {
    // Allocated once, outside the clock, and far larger than a 1 KiB text, so one read takes in a
    // whole file.
    std::vector<char> buffer(1024 * 1024);
    for (auto _ : state) {
        std::vector<std::string> found;
        ftsWalk(tree().root, [&](FTSENT* entry) {
            // A name match is recorded without opening the file, so no file is found twice.
            if (::strcasestr(entry->fts_name, kQuery) != nullptr) {
                found.emplace_back(entry->fts_path);
                return;
            }
            const std::size_t length = std::strlen(entry->fts_name);
            // Under FTS_NOSTAT a file may arrive as FTS_NSOK instead of FTS_F, so both are
            // accepted. The length test comes before the subtraction, which would otherwise point
            // before the name.
            if ((entry->fts_info != FTS_F && entry->fts_info != FTS_NSOK) || length < 4 ||
                std::strcmp(entry->fts_name + length - 4, ".txt") != 0) {
                return;
            }
            const int fd = ::open(entry->fts_accpath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                return;
            }
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            ::close(fd);
            // The sign test comes first: a failed read's -1 would turn into a huge length in the
            // cast.
            if (n > 0 &&
                ::memmem(buffer.data(), static_cast<std::size_t>(n), kQuery, 5) != nullptr) {
                found.emplace_back(entry->fts_path);
            }
        });
        benchmark::DoNotOptimize(found);
    }
}

void BM_ListFolderThroughHandle(benchmark::State& state) {
    Connector& c = connector();
    const CallFrame frame =
        c.frame("list_mac_files", R"("limit":500,"folderId":")" + c.listedId + "\"");
    for (auto _ : state) {
        const ResultFrame result = c.connector->handle(frame);
        if (result.outcome.ifSuccess() == nullptr) {
            state.SkipWithError("listing failed");
        }
    }
}

void BM_ListFolderBareReaddir(benchmark::State& state) {
    for (auto _ : state) {
        const int fd = ::open(tree().listed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The stream takes over the descriptor: fstatat may use it while the stream is open, and
        // closedir closes it.
        DIR* stream = ::fdopendir(fd);
        std::vector<std::pair<std::string, off_t>> entries;
        while (const dirent* entry = ::readdir(stream)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            struct stat facts {};
            if (::fstatat(fd, entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) == 0) {
                entries.emplace_back(entry->d_name, facts.st_size);
            }
        }
        ::closedir(stream);
        // Names are unique, so they alone decide the order, byte by byte: "entry 10.txt" comes
        // before "entry 2.txt".
        std::sort(entries.begin(), entries.end());
        benchmark::DoNotOptimize(entries);
    }
}

BENCHMARK(BM_SearchNamesThroughHandle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchNamesBareFts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchContentsThroughHandle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchContentsBareFts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFolderThroughHandle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFolderBareReaddir)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvell::files

int main(int argc, char** argv) {
    // As every program of ours starts.
    orvell::prepareProcess();
    // Each pair holds a benchmark and its bare counterpart. The strings must equal the registered
    // function names, which carry no suffix as no Arg is given.
    return orvell::bench::runWithRatios(
        argc, argv,
        {{"BM_SearchNamesThroughHandle", "BM_SearchNamesBareFts"},
         {"BM_SearchContentsThroughHandle", "BM_SearchContentsBareFts"},
         {"BM_ListFolderThroughHandle", "BM_ListFolderBareReaddir"}});
}
