#pragma once

// PhotosScope: what one app's rules let it see and do in the photo library, for one call (or one
// app within one scan for new photos). Several rule sets combine so that the strictest wins:
// a permission holds only when every rule set grants it, a number is the smallest, the window
// starts at the latest start, and a photo or album is visible only when every rule set shows it.
// No rule set grants nothing.
//
// The library's album list is fetched at most once per scope, and each album's member set at
// most once; both are kept for the scope's life. Used by one call at a time; never fails.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connectors/photos/PhotoIdentifierCodec.hpp"
#include "connectors/photos/PhotoLibrary.hpp"
#include "kit/protocol/policy/HeldPolicy.hpp"
#include "kit/protocol/policy/PhotosRules.hpp"

namespace orvell::photos {

class PhotosScope {
public:
    // `now`: the connector's clock when the call began. A rule set's window of `windowDays`
    // starts `windowDays` days before it (zero or fewer days: at or after now, so nothing older
    // is visible).
    PhotosScope(HeldPolicy<PhotosRules> policy, PhotoIdentifierCodec codec, PhotoLibrary& library,
                std::set<std::string> createdAlbums, PhotoTime now);

    const HeldPolicy<PhotosRules>& policy() const { return policy_; }
    const PhotoIdentifierCodec& codec() const { return codec_; }
    const std::optional<PhotoTime>& windowStart() const { return windowStart_; }
    const std::set<std::string>& createdAlbums() const { return createdAlbums_; }

    bool allowsLocation() const;
    bool allowsContentSearch() const;
    bool allowsCameraDetails() const;
    bool includesHiddenPhotos() const;
    bool includesScreenshots() const;
    std::int64_t maxPhotosPerCall() const;
    std::int64_t imagePixels() const;
    std::int64_t thumbnailPixels() const;
    std::int64_t changesPerDay() const;
    // Access is write, there is a rule set, and every rule set has `rule` set.
    bool allowsWrite(bool PhotosRules::*rule) const;

    bool canSeeAsset(const LibraryAsset& asset);
    bool ruleSetShows(const PhotosRules& rules, const std::string& assetLocalIdentifier);
    bool canSeeAlbum(const std::string& albumLocalIdentifier);
    std::vector<LibraryAlbum> visibleAlbums();
    bool canChangeAlbum(const std::string& albumLocalIdentifier);
    // The albums of the first rule set in chosen mode, or none when no rule set is: then a search
    // covers the whole library.
    std::optional<std::vector<std::optional<std::string>>> searchAlbums() const;
    std::optional<LibraryAlbum> album(const std::string& albumLocalIdentifier);
    // Titles of the visible albums (the first 200 only) that hold the photo.
    std::vector<std::string> albumNames(const std::string& assetLocalIdentifier);
    // The ids that open, in order; the others are dropped.
    std::vector<std::string> albumLocalIdentifiers(const std::vector<std::string>& albumIds) const;
    const std::set<std::string>& memberIdentifiers(const std::string& albumLocalIdentifier);
    const std::vector<LibraryAlbum>& albums();

    // How many times the library was asked for albums and member sets; for tests.
    std::int64_t libraryFetches() const { return fetches_; }

private:
    template <class Test>
    bool every(Test test) const {
        return policy_.all(test);
    }
    template <class Field>
    std::int64_t smallest(Field field, std::int64_t fallback) const;

    HeldPolicy<PhotosRules> policy_;
    PhotoIdentifierCodec codec_;
    PhotoLibrary& library_;
    std::set<std::string> createdAlbums_;
    std::optional<PhotoTime> windowStart_;
    std::optional<std::vector<LibraryAlbum>> albums_;
    std::map<std::string, std::set<std::string>> members_;
    std::int64_t fetches_ = 0;
};

}  // namespace orvell::photos
