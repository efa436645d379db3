// The Photos reading tools end to end through PhotosConnector::handle on a generated stand-in
// library of 50,000 assets (kept under bench-data/photos-50000 in the build folder and made only
// when missing), beside floors in the same run:
//   search_photos  the very statements the stand-in ran for the call (recorded once with
//                  sqlite3_trace_v2) replayed through the sqlite3 C API into plain rows, on a
//                  fresh connection like the stand-in's;
//   view_photos    the same 16 files read into memory and through vips_thumbnail (of a source)
//                  at 512, arrayjoin 4 across and jpegsave_buffer at Q 70.
//
// Cases: search_photos without a filter; under a rule of chosen albums with favoritesOnly; with a
// sparse filter (a place where nothing was taken) that reads 25 pages; the fifth page by
// beforePhotoId. view_photos of 16 photos (14 JPEGs of 4032 × 3024, a HEIC, a PNG) as one sheet
// at 512, reporting, measured once outside the timing, peak_MiB: the peak resident memory over
// the level before the call (reset through /proc/self/clear_refs).

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include <vips/vips8>

#include "bench/BenchFloors.hpp"
#include "bench/BenchSupport.hpp"
#include "connectors/photos/PhotosConnector.hpp"
#include "connectors/photos/standin/StandInPhotoLibrary.hpp"
#include "connectors/photos/standin/StandInPhotoLibraryBuilder.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "platform/process/ProcessStartup.hpp"

namespace orvell::photos {
namespace {

// The count is part of the library's folder name, so another value makes a fresh library beside
// the old one.
constexpr std::int64_t kAssets = 50'000;
constexpr const char* kApp = "bench-app";
// This app gets the rule of chosen albums; kApp reads all albums. Both are set up in Setup.
constexpr const char* kChosenApp = "bench-chosen";
// benchData gives the last two of these indexes to the HEIC and the PNG, which leaves 0 to 13 for
// JPEGs.
constexpr int kViewed = 16;

// ---- statements seen by sqlite3_trace_v2 on every connection the process opens ----

std::vector<std::string>* recording = nullptr;

// SQLite calls this as each statement starts on a traced connection. The text is stored with its
// bound values filled in, so a replay needs no bindings.
int traced(unsigned type, void*, void* subject, void*) {
    if (type == SQLITE_TRACE_STMT && recording != nullptr) {
        // The expanded text is null when SQLite runs out of memory or passes its length limit;
        // such a statement is not recorded. The buffer is SQLite's own, hence sqlite3_free after
        // the copy.
        if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(subject))) {
            recording->emplace_back(sql);
            sqlite3_free(sql);
        }
    }
    return 0;
}

// Registered as an automatic extension, so SQLite runs it on each connection as it opens. Any
// result other than SQLITE_OK would make the open fail.
int traceConnection(sqlite3* handle, const char**, const void*) {
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, traced, nullptr);
    return SQLITE_OK;
}

// The statements every new connection ran during `work`.
template <class Work>
std::vector<std::string> statementsOf(Work&& work) {
    using EntryPoint = void (*)();
    // Only connections opened while `work` runs get the trace, so `work` must open its own;
    // statements on an older connection are missed.
    std::vector<std::string> statements;
    recording = &statements;
    // SQLite declares the entry point without parameters but calls it with three, hence the cast.
    // Cancelling needs the same pointer.
    sqlite3_auto_extension(reinterpret_cast<EntryPoint>(&traceConnection));
    work();
    sqlite3_cancel_auto_extension(reinterpret_cast<EntryPoint>(&traceConnection));
    // A connection opened by `work` may live on with its trace still set. Clearing the pointer
    // silences it and keeps it from writing into a vector that has left this function.
    recording = nullptr;
    return statements;
}

// ---- the floor of a sheet ----

std::string sheetThroughVips(const std::vector<std::filesystem::path>& files) {
    // Each file read into memory first, as the stand-in reads its originals.
    std::vector<std::string> contents;
    // The cells are pipelines rather than finished pixels: libvips decodes them when the sheet is
    // saved.
    std::vector<vips::VImage> cells;
    for (const std::filesystem::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // The source borrows the bytes, so `contents` has to outlive the save below. When the
        // vector grows, the strings are moved, and a file-sized string keeps its heap buffer, so
        // earlier sources stay valid.
        vips::VSource source =
            vips::VSource::new_from_memory(contents.back().data(), contents.back().size());
        // The 512 bounds both sides: 4032 × 3024 becomes 512 × 384, and so does the 2048 × 1536
        // PNG. One colour space gives the cells matching bands for the join.
        vips::VImage cell =
            vips::VImage::thumbnail_source(source, 512).colourspace(VIPS_INTERPRETATION_sRGB);
        if (cell.has_alpha()) {  // the sheet has no alpha: transparency on white, as ours
            cell = cell.flatten(vips::VImage::option()->set(
                "background", std::vector<double>{255.0, 255.0, 255.0}));
        }
        cells.push_back(cell);
    }
    // Sixteen cells of 512 × 384, four across, make a sheet of 2048 × 1536.
    vips::VImage sheet = vips::VImage::arrayjoin(cells, vips::VImage::option()->set("across", 4));
    void* buffer = nullptr;
    std::size_t size = 0;
    // The pixels are computed here, as the saver pulls them through the whole pipeline. The null
    // ends the list of options.
    if (vips_jpegsave_buffer(sheet.get_image(), &buffer, &size, "Q", 70, nullptr) != 0) {
        throw std::runtime_error("jpegsave_buffer failed");
    }
    // The buffer comes from GLib's allocator, so the bytes are copied out before g_free.
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

// ---- the library ----

// A photo-like picture: smooth shading under fine grain, so that it compresses like a photo.
std::string viewedPicture(int index, const char* suffix, int width, int height, int quality,
                          double grainSigma = 12.0) {
    // An image whose two bands hold each pixel's x and y, from which the shading is computed.
    vips::VImage xy = vips::VImage::xyz(width, height);
    // Runs from 0 at the top left to just under 160 + 80 = 240 at the bottom right, so it fits a
    // byte without clipping.
    vips::VImage shade =
        (xy[0] * (160.0 / width) + xy[1] * (80.0 / height)).cast(VIPS_FORMAT_UCHAR);
    // The index as seed gives each picture its own grain and the same grain whenever the library
    // is made again.
    vips::VImage grain = vips::VImage::gaussnoise(
        width, height,
        vips::VImage::option()->set("mean", 0.0)->set("sigma", grainSigma)->set("seed", index));
    // The second band is lifted by 0, 20, 40 or 60 and the third is inverted, so neighbouring
    // pictures differ in colour. Sums outside 0 to 255 are clipped by the cast: shade 239 with a
    // lift of 60 gives 299, stored as 255.
    vips::VImage picture =
        (vips::VImage::bandjoin({shade, shade + 20 * (index % 4), 255 - shade}) + grain)
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* buffer = nullptr;
    std::size_t size = 0;
    // The suffix picks the encoder, so ".jpg", ".heic" and ".png" share this path.
    picture.write_to_buffer(suffix, &buffer, &size,
                            vips::VImage::option()->set("Q", quality)->set("strip", true));
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

// Returns the folder of a complete library, making it first if needed. The work happens in a
// sibling folder that is renamed at the end, so an interrupted run never leaves a half-made
// library under the final name.
std::filesystem::path benchData() {
    // Two levels above the program: build/bench/PhotosBench gives build, whatever the working
    // directory is.
    const std::filesystem::path build =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
    const std::filesystem::path home = build / "bench-data" / ("photos-" + std::to_string(kAssets));
    // The list is the mark of a finished library; without it the folder is made anew.
    if (std::filesystem::exists(home / "viewed.txt")) {
        return home;
    }
    // Goes to stderr to stay out of the results on stdout.
    std::fprintf(stderr, "Generating %lld assets under %s\n", static_cast<long long>(kAssets),
                 home.c_str());
    const std::filesystem::path making = home.string() + ".making";
    // Drops what an interrupted run may have left.
    std::filesystem::remove_all(making);
    std::filesystem::create_directories(making / "viewed");
    {
        // The builder and the list live only in this block, so both are closed before the folder
        // is renamed under them.
        StandInPhotoLibraryBuilder builder(making / "Photos Library");
        builder.generate(kAssets);
        std::ofstream list(making / "viewed.txt");
        for (int i = 0; i < kViewed; ++i) {
            StandInAsset asset;
            // Index 14 is the HEIC, with finer grain than the default; index 15 is the PNG.
            if (i == kViewed - 2) {
                asset.fileName = "IMG_" + std::to_string(i) + ".HEIC";
                asset.bytes = viewedPicture(i, ".heic", 4032, 3024, 50, 3.0);
            } else if (i == kViewed - 1) {
                asset.fileName = "Screenshot " + std::to_string(i) + ".png";
                asset.bytes = viewedPicture(i, ".png", 2048, 1536, 0);
            } else {
                asset.fileName = "IMG_" + std::to_string(i) + ".JPG";
                asset.bytes = viewedPicture(i, ".jpg", 4032, 3024, 90);
            }
            // One second apart, so the dates are distinct and follow the index.
            asset.creationDate = 1'700'000'000.0 + i;
            // The floor reads these files and the connector the library's assets, so both get the
            // same bytes. The temporary stream is closed at the end of the statement.
            std::ofstream(making / "viewed" / asset.fileName, std::ios::binary) << asset.bytes;
            // One line for each photo: identifier, tab, file name. Setup reads it back in this
            // form.
            list << builder.addAsset(asset) << '\t' << asset.fileName << '\n';
        }
    }
    // A folder without viewed.txt may still stand here, and a rename onto a folder that is not
    // empty fails.
    std::filesystem::remove_all(home);
    std::filesystem::rename(making, home);
    return home;
}

// What the cases share: the library, a connector with policies for two agents, and the inputs
// worked out from them. The order in the constructor matters: libvips starts before pictures are
// made, and the policies are set before the first call.
struct Setup {
    Setup() {
        vips_init("orvell-bench");
        // With the operation cache on, later rounds could reuse earlier results instead of
        // decoding again.
        vips_cache_set_max(0);  // as the imaging library runs it
        home = benchData();
        folder = home / "Photos Library";
        catalog = folder / "catalog.sqlite";
        library = std::make_shared<StandInPhotoLibrary>(folder);
        store = std::make_shared<PhotosStateStore>(std::nullopt);
        connector = std::make_unique<PhotosConnector>(PhotosConnectorParts{
            library, store, std::make_shared<PhotoContentIndex>(std::nullopt), {}, {}});

        std::ifstream list(home / "viewed.txt");
        std::string local;
        std::string name;
        // The key comes from the same store the connector was given, so the ids made here are ones
        // it can resolve.
        const PhotoIdentifierCodec codec(store->state().identifierKey);
        // The identifier ends at the tab, and the rest of the line is the name, which may hold
        // spaces, as in "Screenshot 15.png".
        while (list >> local && std::getline(list >> std::ws, name)) {
            // The two vectors are filled together, so the connector and the floor show the same
            // photos in the same order.
            viewedIds.push_back(codec.photoId(local));
            viewedFiles.push_back(home / "viewed" / name);
        }

        PhotosRules rules;
        rules.albums.mode = PhotosAlbumsMode::all;
        rules.windowDays = std::nullopt;
        rules.allowLocation = true;
        rules.thumbnailPixels = 512;
        // A copy, so the two agents' rules differ in their albums alone.
        PhotosRules chosen = rules;
        chosen.albums.mode = PhotosAlbumsMode::chosen;
        for (const LibraryAlbum& album : library->albums()) {
            if (album.kind == PhotoAlbumKind::album) {
                chosen.albums.albumIds.push_back(codec.albumId(album.localIdentifier));
            }
        }
        ConnectorPoliciesFrame<PhotosRules> frame{ConnectorID::photos, {}};
        frame.agents.push_back(AgentPolicy<PhotosRules>{kApp, "Bench", AccessLevel::read, rules});
        frame.agents.push_back(
            AgentPolicy<PhotosRules>{kChosenApp, "Bench", AccessLevel::read, chosen});
        connector->setPolicies(frame);

        // The photo before which the fifth page of 20 starts.
        SearchPhotosArguments page;
        // Each round moves the anchor to the last photo of the page just read. With pages of 20 it
        // ends on the 80th photo, and the fifth page holds the 81st to the 100th. The pages must
        // not be empty.
        for (int i = 0; i < 4; ++i) {
            const auto result = fromJson<SearchPhotosResult>(
                JSONValue(*call(kApp, "search_photos", toJson(page)).outcome.ifSuccess()));
            page.beforePhotoId = result.photos.back().photoId;
        }
        fifthPageBefore = *page.beforePhotoId;
    }

    // Sends one call through the connector and throws on a failure, so an error is never timed as
    // a result. The arguments must be a JSON object, since the pointer is used unchecked.
    ResultFrame call(const std::string& app, const std::string& tool,
                     const JSONValue& arguments) const {
        CallFrame frame;
        frame.id = "bench";
        frame.connector = ConnectorID::photos;
        frame.tool = tool;
        frame.arguments = *arguments.ifObject();
        frame.agent = CallAgent{app, "Bench"};
        ResultFrame result = connector->handle(frame);
        if (result.outcome.ifFailure() != nullptr) {
            throw std::runtime_error(tool + " failed: " + result.outcome.ifFailure()->message);
        }
        return result;
    }

    std::filesystem::path home;
    std::filesystem::path folder;
    std::filesystem::path catalog;
    std::shared_ptr<StandInPhotoLibrary> library;
    std::shared_ptr<PhotosStateStore> store;
    std::unique_ptr<PhotosConnector> connector;
    std::vector<std::string> viewedIds;
    std::vector<std::filesystem::path> viewedFiles;
    std::string fifthPageBefore;
};

// Built on first use and then shared. The constructor uses its own `call` member, because entering
// this function again during the construction would be undefined.
Setup& setup() {
    static Setup instance;
    return instance;
}

// The arguments are a function because one case needs setup(): main can register the cases without
// building the library.
struct Search {
    std::string name;
    std::string app;
    std::function<SearchPhotosArguments()> arguments;
};

const std::vector<Search>& searches() {
    // Static, because main's lambdas keep references to the elements until the benchmarks have
    // run.
    static const std::vector<Search> all{
        {"SearchNoFilter", kApp, [] { return SearchPhotosArguments{}; }},
        {"SearchChosenAlbumsFavorites", kChosenApp,
         [] {
             SearchPhotosArguments arguments;
             arguments.favoritesOnly = true;
             return arguments;
         }},
        {"SearchSparse25Pages", kApp,
         [] {
             SearchPhotosArguments arguments;
             arguments.near = NearPlace{-40.0, -140.0, 1.0};
             return arguments;
         }},
        {"SearchFifthPage", kApp,
         [] {
             SearchPhotosArguments arguments;
             arguments.beforePhotoId = setup().fifthPageBefore;
             return arguments;
         }},
    };
    return all;
}

void searchOurs(benchmark::State& state, const Search& search) {
    // Encoded once, outside the timed loop.
    const JSONValue arguments = toJson(search.arguments());
    for (auto _ : state) {
        ResultFrame result = setup().call(search.app, "search_photos", arguments);
        benchmark::DoNotOptimize(result);
    }
}

void searchFloor(benchmark::State& state, const Search& search) {
    const JSONValue arguments = toJson(search.arguments());
    // One untimed call supplies the statements, and each round then replays that same list.
    const std::vector<std::string> statements =
        statementsOf([&] { setup().call(search.app, "search_photos", arguments); });
    std::size_t rows = 0;
    for (auto _ : state) {
        auto replayed =
            bench::replay(setup().catalog, statements, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        rows = replayed.size();
        benchmark::DoNotOptimize(replayed);
    }
    // The counters show how much work the floor did; the rows are those of the last replay.
    state.counters["statements"] = static_cast<double>(statements.size());
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_ViewSheet16_Ours(benchmark::State& state) {
    ViewPhotosArguments view;
    view.photoIds = setup().viewedIds;
    const JSONValue arguments = toJson(view);
    // Measured before the loop, so resetting and reading the memory level costs no timed round.
    const double peak = bench::peakMiBOver([&] { setup().call(kApp, "view_photos", arguments); });
    std::size_t shown = 0;
    for (auto _ : state) {
        ResultFrame result = setup().call(kApp, "view_photos", arguments);
        shown = fromJson<ViewPhotosResult>(JSONValue(*result.outcome.ifSuccess())).photos.size();
        benchmark::DoNotOptimize(result);
    }
    // A sheet with fewer photos would be less work than the floor's, so the run is reported as an
    // error instead of a time.
    if (shown != setup().viewedIds.size()) {
        state.SkipWithError("some photos were skipped");
    }
    state.counters["peak_MiB"] = peak;
}

void BM_ViewSheet16_Vips(benchmark::State& state) {
    const double peak = bench::peakMiBOver([&] { sheetThroughVips(setup().viewedFiles); });
    for (auto _ : state) {
        std::string sheet = sheetThroughVips(setup().viewedFiles);
        benchmark::DoNotOptimize(sheet);
    }
    state.counters["peak_MiB"] = peak;
}

}  // namespace
}  // namespace orvell::photos

int main(int argc, char** argv) {
    // As every program of ours starts.
    orvell::prepareProcess();
    using namespace orvell::photos;
    // Each pair holds the name of our benchmark and of its floor, such as
    // BM_SearchNoFilter_Ours/real_time and BM_SearchNoFilter_SQLite/real_time.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Search& search : searches()) {
        const std::string ours = "BM_" + search.name + "_Ours";
        const std::string floor = "BM_" + search.name + "_SQLite";
        benchmark::RegisterBenchmark(
            ours.c_str(), [&search](benchmark::State& state) { searchOurs(state, search); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(
            floor.c_str(), [&search](benchmark::State& state) { searchFloor(state, search); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        // Real-time benchmarks report under their name with "/real_time".
        pairs.emplace_back(ours + "/real_time", floor + "/real_time");
    }
    benchmark::RegisterBenchmark("BM_ViewSheet16_Ours", BM_ViewSheet16_Ours)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_ViewSheet16_Vips", BM_ViewSheet16_Vips)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    pairs.emplace_back("BM_ViewSheet16_Ours/real_time", "BM_ViewSheet16_Vips/real_time");
    return orvell::bench::runWithRatios(argc, argv, pairs);
}
