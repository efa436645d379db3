/*
 * Checks how the photo viewing records travel as JSON: which texts stand for the enumerators, what
 * a record looks like when written, and which inputs or values are refused. The fixtures come in
 * pairs, a C++ value and the exact JSON text for it, and larger cases splice those texts into
 * their own expected output. Four record tests build on them: one ties value and text together in
 * both directions, one reads looser forms, one expects reading to fail and one expects writing to
 * fail. The cases share no changing state, so their order does not matter.
 */
#include "kit/schemas/PhotosViewingSchema.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/JsonFixtures.hpp"

namespace orvell {
namespace {

// Texts must match exactly, with no change of case and no trimming: "sheet" and " SHEET" both read
// as no value instead of ViewLayout::sheet.
TEST(PhotosViewingEnumerationsTest, WireTexts) {
    EXPECT_EQ(rawValue(ViewLayout::sheet), "SHEET");
    EXPECT_EQ(rawValue(ViewLayout::separate), "SEPARATE");
    EXPECT_EQ(fromRawValue<ViewLayout>("SEPARATE"), ViewLayout::separate);
    EXPECT_EQ(fromRawValue<ViewLayout>("sheet"), std::nullopt);
    EXPECT_EQ(fromRawValue<ViewLayout>(" SHEET"), std::nullopt);

    // Position matters in this list, because the loop below pairs it with allCases<PhotoFilter>()
    // by index. A new filter has to be entered at the same place as in the enumeration, or the
    // size check or a text comparison fails.
    const std::vector<std::string_view> filters = {"MONO", "NOIR",    "TONAL",   "CHROME",
                                                   "FADE", "INSTANT", "PROCESS", "TRANSFER"};
    const auto all = allCases<PhotoFilter>();
    // A size mismatch ends the test here. The loop runs up to all.size() and indexes filters with
    // the same counter, so it would read past the end of filters if the enumeration were longer.
    ASSERT_EQ(all.size(), filters.size());
    // The loop compares enumerators only with the text at their index, so these two lines tie both
    // ends of the order to named enumerators: index 0 is mono and index 7 is transfer.
    EXPECT_EQ(all.front(), PhotoFilter::mono);
    EXPECT_EQ(all.back(), PhotoFilter::transfer);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(rawValue(all[i]), filters[i]);
        // Reading the text back shows that the mapping holds in both directions and that no two
        // filters share a text.
        EXPECT_EQ(fromRawValue<PhotoFilter>(filters[i]), all[i]);
    }
    EXPECT_EQ(fromRawValue<PhotoFilter>("Noir"), std::nullopt);
}

// The limits are pinned as literal numbers, so a changed constant shows up here even if no other
// test depends on it. The default of 9 frames stays below the maximum of 16, and 10485760 bytes is
// 10 * 1024 * 1024.
TEST(PhotosViewingLimitsTest, Values) {
    EXPECT_EQ(ViewPhotosArguments::maximumCount, 16);
    EXPECT_EQ(PhotoDetailsArguments::maximumCount, 20);
    EXPECT_EQ(ViewVideoArguments::defaultFrames, 9);
    EXPECT_EQ(ViewVideoArguments::maximumFrames, 16);
    EXPECT_EQ(SaveImageArguments::maximumBytes, 10485760);
    EXPECT_EQ(DeletePhotosArguments::maximumCount, 50);
}

// ---- fixtures ----

PhotoSummary summary() {
    // The initializer is positional and must follow the declaration order of PhotoSummary: 4 is
    // the width and 3 the height. The three absent optionals (time, duration, location) leave no
    // key in kSummary, while the empty subtypes list is still written as [].
    return PhotoSummary{"photo_b", std::nullopt, PhotoMediaType::photo, 4, 3, std::nullopt, false,
                        false,     {},           std::nullopt};
}
// Keys are in alphabetical order and there are no blanks, since the exact round trips compare the
// written text as it stands. The constant is a std::string and not a view, so that raw literals
// can be joined to it with +.
const std::string kSummary =
    R"({"favorite":false,"height":3,"hidden":false,"mediaType":"PHOTO","photoId":"photo_b",)"
    R"("subtypes":[],"width":4})";

// Fills the optionals that summary() leaves out. The time 1700000000000 does not fit in 32 bits,
// so a narrower type anywhere on the way would change it.
PhotoSummary video() {
    return PhotoSummary{
        "photo_v", 1700000000000,          PhotoMediaType::video, 1920, 1080, 30, false, false,
        {},        PhotoLocation{1.5, 2.5}};
}
const std::string kVideo =
    R"({"durationSeconds":30,"favorite":false,"height":1080,"hidden":false,)"
    R"("location":{"latitude":1.5,"longitude":2.5},"mediaType":"VIDEO","photoId":"photo_v",)"
    R"("subtypes":[],"takenAtMilliseconds":1700000000000,"width":1920})";

// The initializer gives width before height, the text below height before width. As 1024 and 768
// differ, a mix-up of the two would show.
const PhotoImage kSheet{"image/jpeg", "AAAA", 1024, 768};
const std::string kSheetText =
    R"({"data":"AAAA","height":768,"mimeType":"image/jpeg","width":1024})";

// Zero is a present value: saturation 0 and the crop's y of 0 are written, and as 0, not 0.0. An
// absent optional leaves no key at all, which is why the empty edit further down is {}.
const std::string kFullEditText =
    R"({"contrast":1.25,"crop":{"height":0.5,"width":0.75,"x":0.125,"y":0},"exposure":-1.5,)"
    R"("filter":"NOIR","rotateDegrees":270,"saturation":0,"warmth":0.25})";
// The positional order is rotation, crop, exposure, contrast, saturation, warmth, filter, and
// inside the crop x, y, width, height. Neither is the key order of the text. Within each of the
// two records the numbers all differ, so fields filled the wrong way round would not match
// kFullEditText.
PhotoEdit fullEdit() {
    return PhotoEdit{270, CropRect{0.125, 0, 0.75, 0.5}, -1.5, 1.25, 0, 0.25, PhotoFilter::noir};
}

// Many records appear in a full and a bare form to separate absent from empty. In the bare
// PhotoDetails, for example, albumNames stays as [] and edited as false, but camera, labels, text
// and faces have no key.
TEST(PhotosViewingRecordsTest, FullAndBareRecordsReadAndWrite) {
    // 6.86, 1.78 and 0.008 have no exact binary form, so the round trip matches only if the writer
    // puts out the shortest digits that read back to the same double.
    const CameraDetails camera{"Maker", "Model 15", "Back Camera 6.86mm f/1.78", 6.86, 1.78,
                               0.008,   125};
    // albumNames is a plain list and labels an optional one, so labels can be absent as well as
    // empty, while albumNames can only be empty.
    const PhotoDetails details{summary(),
                               "IMG_0001.HEIC",
                               "public.heic",
                               true,
                               {"Paris", "Trips"},
                               camera,
                               std::vector<std::string>{"beach", "dog"},
                               "OPEN",
                               2};
    // Initializers follow the declaration order and texts the alphabet: SkippedPhoto takes id,
    // code, message but is written as code, message, photoId. False is a value of its own, so
    // clearLocation set to false writes its key, while the bare SetPhotoInfoArguments has none.
    // Times may be negative: -86400000 is minus 24 * 60 * 60 * 1000 milliseconds, one day. Reading
    // and writing do not judge the content either, as HidePhotosArguments with no photos at all
    // passes through unchanged.
    runJsonCases({
        exactRoundTrip("ViewPhotosArguments with layout",
                       R"({"layout":"SEPARATE","photoIds":["photo_a","photo_b"]})",
                       ViewPhotosArguments{{"photo_a", "photo_b"}, ViewLayout::separate}),
        exactRoundTrip("ViewPhotosArguments without layout", R"({"photoIds":["photo_a"]})",
                       ViewPhotosArguments{{"photo_a"}, std::nullopt}),
        exactRoundTrip("ViewedPhoto", R"({"number":1,"photo":)" + kSummary + "}",
                       ViewedPhoto{1, summary()}),
        exactRoundTrip(
            "ViewPhotosResult",
            R"({"images":[)" + kSheetText + R"(],"layout":"SHEET","photos":[{"number":1,"photo":)" +
                kSummary +
                R"(}],"skipped":[{"code":"HIDDEN_BY_RULES","message":"m","photoId":"x"}]})",
            ViewPhotosResult{ViewLayout::sheet,
                             {ViewedPhoto{1, summary()}},
                             {kSheet},
                             {SkippedPhoto{"x", ConnectorErrorCode::hiddenByRules, "m"}}}),
        exactRoundTrip("ViewPhotosResult with nothing skipped",
                       R"({"images":[],"layout":"SEPARATE","photos":[],"skipped":[]})",
                       ViewPhotosResult{ViewLayout::separate, {}, {}, {}}),
        exactRoundTrip("PhotoDetailsArguments", R"({"photoIds":["photo_a"]})",
                       PhotoDetailsArguments{{"photo_a"}}),
        exactRoundTrip(
            "CameraDetails full",
            R"({"aperture":1.78,"exposureSeconds":0.008,"focalLengthMillimetres":6.86,)"
            R"("iso":125,"lens":"Back Camera 6.86mm f/1.78","make":"Maker","model":"Model 15"})",
            camera),
        exactRoundTrip("CameraDetails empty", "{}", CameraDetails{}),
        exactRoundTrip(
            "PhotoDetails full",
            R"({"albumNames":["Paris","Trips"],"camera":{"aperture":1.78,)"
            R"("exposureSeconds":0.008,"focalLengthMillimetres":6.86,"iso":125,)"
            R"("lens":"Back Camera 6.86mm f/1.78","make":"Maker","model":"Model 15"},)"
            R"("edited":true,"faces":2,"fileName":"IMG_0001.HEIC","fileType":"public.heic",)"
            R"("labels":["beach","dog"],"photo":)" +
                kSummary + R"(,"text":"OPEN"})",
            details),
        exactRoundTrip("PhotoDetails bare",
                       R"({"albumNames":[],"edited":false,"photo":)" + kSummary + "}",
                       PhotoDetails{summary(),
                                    std::nullopt,
                                    std::nullopt,
                                    false,
                                    {},
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt}),
        exactRoundTrip(
            "PhotoDetailsResult",
            R"({"photos":[],"skipped":[{"code":"NOT_FOUND","message":"m","photoId":"q"}]})",
            PhotoDetailsResult{{}, {SkippedPhoto{"q", ConnectorErrorCode::notFound, "m"}}}),
        exactRoundTrip("ViewVideoArguments with frames", R"({"frames":4,"photoId":"photo_v"})",
                       ViewVideoArguments{"photo_v", 4}),
        exactRoundTrip("ViewVideoArguments bare", R"({"photoId":"photo_v"})",
                       ViewVideoArguments{"photo_v", std::nullopt}),
        exactRoundTrip("ViewVideoResult",
                       R"({"frameSeconds":[0,1.5,29.75],"image":)" + kSheetText + R"(,"photo":)" +
                           kVideo + "}",
                       ViewVideoResult{video(), {0, 1.5, 29.75}, kSheet}),
        exactRoundTrip("ReadNewPhotosArguments", R"({"photoIds":["photo_n"]})",
                       ReadNewPhotosArguments{{"photo_n"}}),
        exactRoundTrip("ReadNewPhotosResult", R"({"photos":[)" + kVideo + "]}",
                       ReadNewPhotosResult{{video()}}),
        exactRoundTrip("ReadNewPhotosResult empty", R"({"photos":[]})", ReadNewPhotosResult{}),
        exactRoundTrip("RenameAlbumArguments", R"({"albumId":"album_1","name":"Renamed"})",
                       RenameAlbumArguments{"album_1", "Renamed"}),
        exactRoundTrip("DeleteAlbumArguments", R"({"albumId":"album_1"})",
                       DeleteAlbumArguments{"album_1"}),
        exactRoundTrip("SetFavoriteArguments", R"({"favorite":false,"photoIds":["a","b"]})",
                       SetFavoriteArguments{{"a", "b"}, false}),
        exactRoundTrip("HidePhotosArguments", R"({"hidden":true,"photoIds":[]})",
                       HidePhotosArguments{{}, true}),
        exactRoundTrip("SetPhotoInfoArguments full",
                       R"({"clearLocation":false,"location":{"latitude":-1,"longitude":2.5},)"
                       R"("photoId":"p","takenAtMilliseconds":-86400000})",
                       SetPhotoInfoArguments{"p", -86400000, PhotoLocation{-1, 2.5}, false}),
        exactRoundTrip("SetPhotoInfoArguments bare", R"({"photoId":"p"})",
                       SetPhotoInfoArguments{"p", std::nullopt, std::nullopt, std::nullopt}),
        exactRoundTrip("SaveImageArguments full",
                       R"({"albumId":"album_1","data":"iVBORw0KGgo=","takenAtMilliseconds":5})",
                       SaveImageArguments{"iVBORw0KGgo=", "album_1", 5}),
        exactRoundTrip("SaveImageArguments bare", R"({"data":""})",
                       SaveImageArguments{"", std::nullopt, std::nullopt}),
        exactRoundTrip("SaveImageResult full", R"({"albumName":"Saved","photoId":"photo_new"})",
                       SaveImageResult{"photo_new", "Saved"}),
        exactRoundTrip("SaveImageResult bare", R"({"photoId":"photo_new"})",
                       SaveImageResult{"photo_new", std::nullopt}),
        exactRoundTrip("CropRect", R"({"height":1,"width":1,"x":0,"y":0})", CropRect{0, 0, 1, 1}),
        exactRoundTrip("PhotoEdit with every change", kFullEditText, fullEdit()),
        exactRoundTrip("PhotoEdit empty", "{}", PhotoEdit{}),
        exactRoundTrip("EditPhotoArguments", R"({"edit":)" + kFullEditText + R"(,"photoId":"p"})",
                       EditPhotoArguments{"p", fullEdit()}),
        exactRoundTrip("EditPhotoArguments with an empty edit", R"({"edit":{},"photoId":"p"})",
                       EditPhotoArguments{"p", PhotoEdit{}}),
        exactRoundTrip("DeletePhotosArguments", R"({"photoIds":["a"]})",
                       DeletePhotosArguments{{"a"}}),
        exactRoundTrip("PhotosChangeResult for set_favorite", R"({"changed":3})",
                       PhotosChangeResult{3, std::nullopt, std::nullopt}),
        exactRoundTrip("PhotosChangeResult for rename_album",
                       R"({"albumId":"album_1","albumName":"Renamed","changed":1})",
                       PhotosChangeResult{1, "album_1", "Renamed"}),
    });
}

// Only the reading direction is stated here, because several of these texts would not be written
// back the same way: a null or an unknown key leaves no trace in the record.
TEST(PhotosViewingRecordsTest, LenientFormsRead) {
    // Integer fields look at the value, not the spelling, so 90.0 reads as 90. The designated
    // initializers set one field and leave the rest of PhotoEdit absent; a null crop that turned
    // into a default CropRect would therefore fail the comparison.
    runJsonCases({
        readsAs("null frames is no frames", R"({"frames":null,"photoId":"v"})",
                ViewVideoArguments{"v", std::nullopt}),
        readsAs("a whole number with a fraction part is an integer",
                R"({"edit":{"rotateDegrees":90.0},"photoId":"p"})",
                EditPhotoArguments{"p", PhotoEdit{.rotateDegrees = 90}}),
        readsAs("null optionals of an edit are absent",
                R"({"crop":null,"filter":null,"warmth":null,"exposure":0.5})",
                PhotoEdit{.exposure = 0.5}),
        readsAs("unknown keys are ignored", R"({"photoIds":["a"],"layout":"SHEET","zoom":2})",
                ViewPhotosArguments{{"a"}, ViewLayout::sheet}),
        readsAs("integers are numbers",
                R"({"frameSeconds":[1,2],"image":)" + kSheetText + R"(,"photo":)" + kVideo + "}",
                ViewVideoResult{video(), {1, 2}, kSheet}),
    });
}

// One bad field refuses the whole record, even if that field is optional. The layout may be left
// out, but "sheet" in lower case is an error and is not treated as absent. Depth makes no
// difference: a text as the crop's width fails the PhotoEdit around it.
TEST(PhotosViewingRecordsTest, MalformedInputFailsTheWholeRecord) {
    // Null is fine for an optional key but not for a required one: photoIds as null fails, while
    // frames as null read as absent above. Types are not converted, so "1" is no number and "true"
    // no Boolean. Each input breaks one thing only; keep to that in new cases, so that a case
    // cannot pass for another reason than the one it names.
    runJsonCases({
        readFails<ViewPhotosArguments>("empty object", "{}"),
        readFails<ViewPhotosArguments>("layout in lower case",
                                       R"({"layout":"sheet","photoIds":["a"]})"),
        readFails<ViewVideoArguments>("fraction in frames", R"({"frames":9.5,"photoId":"v"})"),
        readFails<ViewVideoArguments>("missing photoId", R"({"frames":9})"),
        readFails<SaveImageArguments>("album without data", R"({"albumId":"album_1"})"),
        readFails<EditPhotoArguments>("missing edit", R"({"photoId":"p"})"),
        readFails<EditPhotoArguments>("edit not an object", R"({"edit":[],"photoId":"p"})"),
        readFails<PhotoEdit>("filter in lower case", R"({"filter":"noir"})"),
        readFails<PhotoEdit>("fraction in rotateDegrees", R"({"rotateDegrees":90.5})"),
        readFails<PhotoEdit>("text for a number", R"({"exposure":"1"})"),
        readFails<PhotoEdit>("crop with a text inside",
                             R"({"crop":{"height":1,"width":"1","x":0,"y":0}})"),
        readFails<CropRect>("missing height", R"({"width":1,"x":0,"y":0})"),
        readFails<SetFavoriteArguments>("missing favorite", R"({"photoIds":["a"]})"),
        readFails<HidePhotosArguments>("text for a Boolean",
                                       R"({"hidden":"true","photoIds":["a"]})"),
        readFails<SetPhotoInfoArguments>("location without longitude",
                                         R"({"location":{"latitude":1},"photoId":"p"})"),
        readFails<PhotoDetails>(
            "labels not an array",
            R"({"albumNames":[],"edited":false,"labels":"beach","photo":)" + kSummary + "}"),
        readFails<CameraDetails>("fraction in iso", R"({"iso":100.5})"),
        readFails<ViewPhotosResult>("unknown layout",
                                    R"({"images":[],"layout":"GRID","photos":[],"skipped":[]})"),
        readFails<ViewPhotosResult>("missing skipped",
                                    R"({"images":[],"layout":"SHEET","photos":[]})"),
        readFails<PhotosChangeResult>("missing changed", R"({"albumId":"a"})"),
        readFails<DeletePhotosArguments>("null photoIds", R"({"photoIds":null})"),
    });
}

// JSON has no number for NaN or infinity, so writing must fail as a whole instead of putting out a
// text that the reader would refuse or take for an absent field.
TEST(PhotosViewingRecordsTest, NonFiniteNumbersFailWriting) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The bad number sits at different depths: in a list, in an optional record inside another,
    // directly in an optional field, and in a nested crop or location. In {0, nan} the first entry
    // is valid, so checking only the start of a list would not be enough.
    runJsonCases({
        writeFails("NaN frame time", ViewVideoResult{video(), {0, nan}, kSheet}),
        writeFails("infinite aperture", PhotoDetails{summary(),
                                                     std::nullopt,
                                                     std::nullopt,
                                                     false,
                                                     {},
                                                     CameraDetails{.aperture = inf},
                                                     std::nullopt,
                                                     std::nullopt,
                                                     std::nullopt}),
        writeFails("NaN exposure", PhotoEdit{.exposure = nan}),
        writeFails("NaN crop", PhotoEdit{.crop = CropRect{nan, 0, 1, 1}}),
        writeFails("infinite location",
                   SetPhotoInfoArguments{"p", std::nullopt, PhotoLocation{0, -inf}, true}),
    });
}

}  // namespace
}  // namespace orvell
