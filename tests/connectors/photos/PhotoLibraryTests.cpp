/*
 * Pins how the library's authorization values map to the connector's permission status, scope and
 * tool access, and which sentences its errors carry. The mappings are plain functions checked row
 * by row, and the errors are compared both with each other and through std::exception.
 */
#include "connectors/photos/PhotoLibrary.hpp"

#include <gtest/gtest.h>

namespace orvell::photos {
namespace {

TEST(PhotosAuthorizationTests, ReportsStatusAndScope) {
    struct Case {
        PhotosAuthorization authorization;
        PermissionStatus status;
        std::optional<std::string> scope;
        bool tools;
    };
    // Restricted reports as denied, since neither gives access. Limited counts as granted and
    // allows tools just as authorized does, so the scope is what tells the two apart.
    const Case cases[] = {
        {PhotosAuthorization::notDetermined, PermissionStatus::notDetermined, std::nullopt, false},
        {PhotosAuthorization::denied, PermissionStatus::denied, std::nullopt, false},
        {PhotosAuthorization::restricted, PermissionStatus::denied, std::nullopt, false},
        {PhotosAuthorization::limited, PermissionStatus::granted, "limited", true},
        {PhotosAuthorization::authorized, PermissionStatus::granted, "all", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.authorization));
        EXPECT_EQ(permissionStatus(c.authorization), c.status);
        EXPECT_EQ(authorizationScope(c.authorization), c.scope);
        EXPECT_EQ(allowsTools(c.authorization), c.tools);
    }
}

TEST(PhotoLibraryErrorTests, DescribesEachKindAndComparesByKindAndText) {
    EXPECT_STREQ(PhotoLibraryError::notFound().what(), "That photo or album isn't in the library.");
    EXPECT_EQ(PhotoLibraryError::notDownloaded().errorDescription(),
              "That photo is only in iCloud and couldn't be downloaded to the Mac just now.");
    EXPECT_EQ(PhotoLibraryError::declined().errorDescription(), "The user said no on their Mac.");
    // Unlike the fixed sentences above, a failed error carries the caller's text unchanged.
    EXPECT_EQ(PhotoLibraryError::failed("Photos didn't make an image.").errorDescription(),
              "Photos didn't make an image.");
    EXPECT_EQ(PhotoLibraryError::failed("a"), PhotoLibraryError::failed("a"));
    EXPECT_FALSE(PhotoLibraryError::failed("a") == PhotoLibraryError::failed("b"));
    // The same text under another kind is still a different error, so callers can compare errors
    // without parsing sentences.
    EXPECT_FALSE(PhotoLibraryError::failed("a") == PhotoLibraryError::unsupported("a"));
    // A general catch still reads the sentence.
    try {
        // Catching by reference to the base keeps the thrown object whole, so what() still gives
        // its own sentence.
        throw PhotoLibraryError::notFound();
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "That photo or album isn't in the library.");
    }
}

}  // namespace
}  // namespace orvell::photos
