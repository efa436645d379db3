/*
 * Checks how the rule sets held for one app combine into a single scope that decides which photos
 * and albums it sees, what it may change and which limits apply. Each test builds rules, passes
 * them through scopeOf with a fixed clock and a small in-memory library, and then questions the
 * scope. Rule sets only narrow one another: a photo must pass all of them, and the smallest number
 * wins. Rules name albums by sealed id while the library uses local identifiers, so both sides
 * must share one codec.
 */
#include "connectors/photos/PhotosScope.hpp"

#include <gtest/gtest.h>

#include "tests/connectors/photos/MemoryPhotoLibrary.hpp"

namespace orvell::photos {
namespace {

using testing::MemoryPhotoLibrary;

// A fixed present in seconds, handed to every scope, so the window rows give the same answer
// whenever they run.
constexpr PhotoTime kNow = 1'800'000'000;
constexpr double kDay = 86'400;

const PhotoIdentifierCodec& codec() {
    static const PhotoIdentifierCodec value(Bytes(32, 3));
    return value;
}

// The title differs from the identifier so that a check on album names can't pass by getting
// identifiers back.
LibraryAlbum albumNamed(std::string id, bool screenshots = false) {
    LibraryAlbum album;
    album.localIdentifier = id;
    album.title = "Title " + id;
    album.isScreenshots = screenshots;
    return album;
}

LibraryAsset assetAt(std::string id, std::optional<PhotoTime> created) {
    LibraryAsset asset;
    asset.localIdentifier = std::move(id);
    asset.creationDate = created;
    return asset;
}

// Albums T (trips: p1, p2), F (family: p2, p3), S (screenshots: s1), N (hidden-worthy: p3),
// and M made by the app (p4).
struct ScopeLibrary : MemoryPhotoLibrary {
    // p2 lies in both T and F and p3 in both F and N, which gives the overlap the combined rules
    // need. p9 is in no album at all.
    ScopeLibrary() {
        albumList = {albumNamed("T"), albumNamed("F"), albumNamed("S", true), albumNamed("N"),
                     albumNamed("M")};
        members = {
            {"T", {"p1", "p2"}}, {"F", {"p2", "p3"}}, {"S", {"s1"}}, {"N", {"p3"}}, {"M", {"p4"}}};
    }
};

// Without a window, dates play no part in tests about albums. Hidden photos and screenshots stay
// refused unless a test turns them on.
PhotosRules allAlbums() {
    PhotosRules rules;
    rules.albums.mode = PhotosAlbumsMode::all;
    rules.windowDays = std::nullopt;
    return rules;
}

// An empty list is still mode chosen, so it shows no album's photos instead of falling back to
// all.
PhotosRules chosen(std::vector<std::string> locals) {
    PhotosRules rules = allAlbums();
    rules.albums.mode = PhotosAlbumsMode::chosen;
    for (const std::string& local : locals) {
        rules.albums.albumIds.push_back(codec().albumId(local));
    }
    return rules;
}

PhotosScope scopeOf(PhotoLibrary& library, std::vector<PhotosRules> rules,
                    AccessLevel access = AccessLevel::write) {
    HeldPolicy<PhotosRules> policy;
    policy.agentId = "app";
    policy.access = access;
    policy.ruleSets = std::move(rules);
    // M is passed as the app's own album, whichever rules a test uses.
    return PhotosScope(policy, codec(), library, {"M"}, kNow);
}

TEST(PhotosScopeTest, WindowsStartAtTheLatestStart) {
    ScopeLibrary library;
    PhotosRules thirty = allAlbums();
    thirty.windowDays = 30;
    PhotosRules seven = allAlbums();
    seven.windowDays = 7;
    PhotosRules zero = allAlbums();
    zero.windowDays = 0;
    PhotosRules negative = allAlbums();
    negative.windowDays = -5;
    PhotosRules huge = allAlbums();
    // This many days times 86,400 is far beyond a 64-bit integer, so the start of the window can't
    // be worked out in integers. The row using it dates a photo a trillion seconds before the
    // epoch and still expects it to show.
    huge.windowDays = std::numeric_limits<std::int64_t>::max();

    struct Case {
        std::string name;
        std::vector<PhotosRules> rules;
        std::optional<PhotoTime> created;
        bool visible;
    };
    // With 30 and 7 days together the window opens 7 days back, so 8 days old is out and 6 is in.
    // Zero days still include the present second. A photo without a date can't be shown to lie in
    // a window, so it is seen only where there is none.
    const Case cases[] = {
        {"8 days old under 30 and 7", {thirty, seven}, kNow - 8 * kDay, false},
        {"6 days old under 30 and 7", {thirty, seven}, kNow - 6 * kDay, true},
        {"zero days: now", {zero}, kNow, true},
        {"zero days: a second ago", {zero}, kNow - 1, false},
        {"negative days: now", {negative}, kNow, false},
        {"huge window: very old", {huge}, -1e12, true},
        {"undated with a window", {thirty}, std::nullopt, false},
        {"undated without a window", {allAlbums()}, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PhotosScope scope = scopeOf(library, c.rules);
        EXPECT_EQ(scope.canSeeAsset(assetAt("p1", c.created)), c.visible);
    }
}

TEST(PhotosScopeTest, ShowsPhotosThroughEveryRuleSetsAlbums) {
    ScopeLibrary library;
    PhotosRules hiding = allAlbums();
    hiding.hiddenAlbumIds = {codec().albumId("N")};
    PhotosRules chosenHiding = chosen({"F"});
    chosenHiding.hiddenAlbumIds = {codec().albumId("N")};
    PhotosRules foreign = allAlbums();
    foreign.albums.mode = PhotosAlbumsMode::chosen;
    // The same album T sealed under a different key: the scope's codec can't match it, so the rule
    // set chooses nothing.
    foreign.albums.albumIds = {PhotoIdentifierCodec(Bytes(32, 4)).albumId("T")};

    struct Case {
        std::string name;
        std::vector<PhotosRules> rules;
        std::string photo;
        bool visible;
    };
    // Hiding wins over choosing: p3 is in the chosen F but also in the hidden N. p1 is only in T,
    // so it fails the set that chose F, while p2 is in both. The last row matters because a plain
    // check that every set agrees would pass when there are none.
    const Case cases[] = {
        {"all", {allAlbums()}, "p9", true},
        {"chosen, a member", {chosen({"T"})}, "p1", true},
        {"chosen, not a member", {chosen({"T"})}, "p3", false},
        {"chosen with no albums", {chosen({})}, "p1", false},
        {"hidden album in mode all", {hiding}, "p3", false},
        {"hidden album beats a chosen one", {chosenHiding}, "p3", false},
        {"two rule sets must both show", {chosen({"T"}), chosen({"F"})}, "p1", false},
        {"both show", {chosen({"T"}), chosen({"F"})}, "p2", true},
        {"own album gives its photos nothing", {chosen({"T"})}, "p4", false},
        {"id sealed under another key", {foreign}, "p1", false},
        {"no rule set", {}, "p1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PhotosScope scope = scopeOf(library, c.rules);
        EXPECT_EQ(scope.canSeeAsset(assetAt(c.photo, kNow)), c.visible);
    }
    // Access off overrides rules that would otherwise show p1 and allow favorites.
    PhotosScope off = scopeOf(library, {allAlbums()}, AccessLevel::off);
    EXPECT_FALSE(off.canSeeAsset(assetAt("p1", kNow)));
    EXPECT_FALSE(off.allowsWrite(&PhotosRules::allowFavorites));
}

TEST(PhotosScopeTest, HiddenPhotosAndScreenshotsNeedEveryRuleSet) {
    ScopeLibrary library;
    PhotosRules open = allAlbums();
    open.includeHiddenPhotos = true;
    open.includeScreenshots = true;
    LibraryAsset hidden = assetAt("p1", kNow);
    hidden.isHidden = true;
    LibraryAsset shot = assetAt("s1", kNow);
    shot.isScreenshot = true;
    PhotosScope both = scopeOf(library, {open, open});
    EXPECT_TRUE(both.canSeeAsset(hidden));
    EXPECT_TRUE(both.canSeeAsset(shot));
    EXPECT_TRUE(both.canSeeAlbum("S"));
    // One set that leaves both switches off is enough to refuse, even though the other turns them
    // on.
    PhotosScope one = scopeOf(library, {open, allAlbums()});
    EXPECT_FALSE(one.canSeeAsset(hidden));
    EXPECT_FALSE(one.canSeeAsset(shot));
    EXPECT_FALSE(one.canSeeAlbum("S"));
    // Being able to see the screenshots album gives no right to change it.
    EXPECT_FALSE(both.canChangeAlbum("S"));
}

TEST(PhotosScopeTest, AlbumsAreSeenAndChangedByTheRules) {
    ScopeLibrary library;
    // S is chosen here but stays unseen, because the rules don't include screenshots.
    PhotosRules visible = chosen({"T", "S"});
    visible.albumChanges = PhotosAlbumChanges::visible;
    visible.hiddenAlbumIds = {codec().albumId("N")};
    PhotosScope scope = scopeOf(library, {visible});
    struct Case {
        std::string album;
        bool seen;
        bool changed;
    };
    // M is not among the chosen albums; it is seen and changeable because the app made it.
    const Case cases[] = {
        {"T", true, true},   {"F", false, false}, {"S", false, false},
        {"N", false, false}, {"M", true, true},   {"unknown", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.album);
        EXPECT_EQ(scope.canSeeAlbum(c.album), c.seen);
        EXPECT_EQ(scope.canChangeAlbum(c.album), c.changed);
    }
    PhotosRules own = visible;
    own.albumChanges = PhotosAlbumChanges::own;
    // The stricter setting wins: own takes T away, and M stays because it belongs to the app.
    PhotosScope mixed = scopeOf(library, {visible, own});
    EXPECT_FALSE(mixed.canChangeAlbum("T"));
    EXPECT_TRUE(mixed.canChangeAlbum("M"));

    std::vector<std::string> titles;
    for (const LibraryAlbum& album : scope.visibleAlbums()) {
        titles.push_back(album.localIdentifier);
    }
    // F, S and N drop out, and the two left keep the library's order.
    EXPECT_EQ(titles, (std::vector<std::string>{"T", "M"}));
    EXPECT_EQ(scope.albumNames("p1"), std::vector<std::string>{"Title T"});
}

TEST(PhotosScopeTest, CombinesNumbersAndBoundsSearches) {
    ScopeLibrary library;
    PhotosRules a = chosen({"T"});
    a.maxPhotosPerCall = 8;
    a.imagePixels = 1568;
    a.thumbnailPixels = 256;
    a.changesPerDay = 10;
    a.allowLocation = true;
    PhotosRules b = allAlbums();
    b.maxPhotosPerCall = 3;
    b.imagePixels = 512;
    b.thumbnailPixels = 384;
    b.changesPerDay = 50;
    // The smallest values are spread over both sets: 3 and 512 come from b, 256 and 10 from a.
    // Taking all numbers from one set, or from whichever comes first, would fail. Only a allows
    // locations, so the pair refuses them.
    PhotosScope scope = scopeOf(library, {b, a});
    EXPECT_EQ(scope.maxPhotosPerCall(), 3);
    EXPECT_EQ(scope.imagePixels(), 512);
    EXPECT_EQ(scope.thumbnailPixels(), 256);
    EXPECT_EQ(scope.changesPerDay(), 10);
    EXPECT_FALSE(scope.allowsLocation());
    // Only a names albums; b, in mode all, adds no bound of its own.
    EXPECT_EQ(scope.searchAlbums(),
              (std::vector<std::optional<std::string>>{std::optional<std::string>("T")}));
    // No value means the search isn't bound to albums, while an empty list means there is nothing
    // to search. Mixing up the two would open the whole library to an app with no chosen album.
    EXPECT_EQ(scopeOf(library, {b}).searchAlbums(), std::nullopt);
    EXPECT_EQ(scopeOf(library, {chosen({})}).searchAlbums(),
              std::vector<std::optional<std::string>>{});

    // Without rule sets there is no smallest value to take, so fixed fallbacks apply, and no
    // changes are allowed.
    PhotosScope none = scopeOf(library, {});
    EXPECT_EQ(none.maxPhotosPerCall(), 1);
    EXPECT_EQ(none.imagePixels(), 512);
    EXPECT_EQ(none.thumbnailPixels(), 256);
    EXPECT_EQ(none.changesPerDay(), 0);
    EXPECT_FALSE(none.allowsContentSearch());
    // The rules allow favorites in both checks; only the access level makes the difference.
    PhotosScope reader = scopeOf(library, {allAlbums()}, AccessLevel::read);
    EXPECT_FALSE(reader.allowsWrite(&PhotosRules::allowFavorites));
    EXPECT_TRUE(scopeOf(library, {allAlbums()}).allowsWrite(&PhotosRules::allowFavorites));
}

TEST(PhotosScopeTest, FetchesAlbumsAndEachMemberSetOncePerScope) {
    ScopeLibrary library;
    // F is in both sets, so a fetch made for each set would count it twice.
    PhotosScope scope = scopeOf(library, {chosen({"T", "F"}), chosen({"F"})});
    for (int i = 0; i < 20; ++i) {
        scope.canSeeAsset(assetAt("p" + std::to_string(i), kNow));
        scope.visibleAlbums();
        scope.albumNames("p2");
    }
    // Sixty questions lead to one album listing. S and N are never asked for their members, since
    // neither set chooses them.
    EXPECT_EQ(library.albumCalls, 1);
    EXPECT_EQ(library.memberCalls, 3);  // T, F and the app's own M (album names)
}

}  // namespace
}  // namespace orvell::photos
