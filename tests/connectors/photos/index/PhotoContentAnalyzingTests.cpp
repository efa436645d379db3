/*
 * Covers the two steps from a picture to searchable content. `selectContent` is tested on handmade
 * observations, to pin down which labels are kept, how text lines are joined and cut, and that
 * faces are counted. The Tesseract analyzer is then run on a page drawn with libvips, and its
 * findings go into a content index in order to be searched.
 */
#include "connectors/photos/index/PhotoContentAnalyzing.hpp"

#include <gtest/gtest.h>
#include <vips/vips8>

#include "connectors/photos/index/TesseractContentAnalyzer.hpp"
#include "platform/image/ImageThumbnails.hpp"

namespace orvell::photos {
namespace {

ClassificationObservation label(std::string identifier, double confidence, bool precise = false) {
    return {std::move(identifier), confidence, precise};
}

TEST(PhotoContentSelectionTest, KeepsConfidentOrPreciseLabelsMostConfidentFirst) {
    // Confidences run from 0.61 to 0.61 + 14 * 0.02 = 0.89, all above the 0.6 threshold, so
    // nothing but the cap of twelve can drop a label.
    std::vector<ClassificationObservation> fifteen;
    for (int i = 0; i < 15; ++i) {
        fifteen.push_back(label("label_" + std::to_string(i), 0.61 + i * 0.02));
    }
    std::vector<std::string> twelve;
    // The most confident label was added last, so the expected order counts down from 14 and ends
    // at 3; labels 0, 1 and 2 fall off.
    for (int i = 14; i >= 3; --i) {
        twelve.push_back("label " + std::to_string(i));
    }
    struct Case {
        const char* name;
        std::vector<ClassificationObservation> observations;
        std::vector<std::string> labels;
    };
    // The threshold itself is excluded: at exactly 0.6, "cloud" stays because it is marked precise
    // and "sky" goes. Equal confidences must not be reordered, so "b" remains ahead of "c".
    const Case cases[] = {
        {"0.6 exactly needs the precision test",
         {label("sky", 0.6), label("cloud", 0.6, true)},
         {"cloud"}},
        {"above 0.6 is enough", {label("tree", 0.61), label("grass", 0.2)}, {"tree"}},
        {"underscores become spaces", {label("blue_sky", 0.9)}, {"blue sky"}},
        {"ties keep the reported order",
         {label("b", 0.8), label("a", 0.9), label("c", 0.8)},
         {"a", "b", "c"}},
        {"fifteen give the twelve most confident", fifteen, twelve},
        {"nothing", {}, {}},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(selectContent({test.observations, {}, 0}).labels, test.labels) << test.name;
    }
}

TEST(PhotoContentSelectionTest, JoinsTextLinesCutsLongTextAndCountsFaces) {
    // The line without a text is skipped entirely and leaves no empty line between its neighbours.
    const PhotoContent lines =
        selectContent({{}, {{"first line"}, {std::nullopt}, {"second"}, {"third"}}, 2});
    EXPECT_EQ(lines.text, "first line\nsecond\nthird");
    EXPECT_EQ(lines.faces, 2);
    EXPECT_TRUE(lines.labels.empty());

    // 2001 characters, the last ones of two bytes each: cut at 2000 characters, not bytes.
    std::string accented = std::string(1990, 'a');
    for (int i = 0; i < 11; ++i) {
        accented += "\xc3\xa9";  // é
    }
    const PhotoContent cut = selectContent({{}, {{accented}}, 0});
    // The input has 1990 + 11 = 2001 characters in 2012 bytes. Dropping one whole character leaves
    // 2010 bytes; a cut by bytes would have left 2000.
    EXPECT_EQ(cut.text.size(), 1990u + 10 * 2);
    EXPECT_EQ(selectContent({}).text, "");
    EXPECT_EQ(selectContent({}).faces, 0);
}

DecodedImage sign(const char* text) {
    // Black text on white, 512 pixels wide.
    vips::VImage ink = vips::VImage::text(
        text, vips::VImage::option()->set("font", "Liberation Sans 40")->set("dpi", 72));
    ink = ink.embed(24, 80, 512, 200, vips::VImage::option()->set("extend", VIPS_EXTEND_BLACK));
    // The rendered text is a mask with ink above zero. Any ink at all, soft edges included, turns
    // black, and the rest turns white.
    vips::VImage page = (ink > 0).ifthenelse(0, 255).cast(VIPS_FORMAT_UCHAR);
    page = vips::VImage::bandjoin({page, page, page});
    void* buffer = nullptr;
    std::size_t size = 0;
    page.write_to_buffer(".png", &buffer, &size);
    const std::string png(static_cast<const char*>(buffer), size);
    // libvips hands over a buffer that the caller must free with `g_free`; the string above has
    // already copied the bytes.
    g_free(buffer);
    ThumbnailOptions options;
    // Equal to the page width, so the text is not scaled down before it is read.
    options.maximumPixels = 512;
    options.allowedFormats = {ImageFormat::png};
    return ImageThumbnails::fromBytes(png, options);
}

TEST(TesseractContentAnalyzerTest, ReadsTheTextOfASignAndFindsNoLabelsOrFaces) {
    // A generous deadline: the machine may be busy, and this build is slow.
    TesseractContentAnalyzer analyzer(std::chrono::minutes(5));
    const PhotoContent content = analyzer.analyze(sign("PARKING LOT 24"));
    EXPECT_EQ(content.text, "PARKING LOT 24");
    EXPECT_TRUE(content.labels.empty());
    EXPECT_EQ(content.faces, 0);

    PhotoContentIndex index(std::nullopt);
    index.set(content, "sign/L0/001");
    // A page without text gives no text at all.
    std::vector<std::uint8_t> white(512 * 200 * 3, 255);
    index.set(analyzer.analyze(DecodedImage::fromRGB(512, 200, std::move(white))), "blank/L0/001");
    // The stored text is in capitals and the query is not, so the search has to ignore case. The
    // blank page must not match.
    EXPECT_EQ(index.matching("parking"), std::set<std::string>{"sign/L0/001"});
    // The blank page still has an entry, with empty text, which differs from having no entry.
    EXPECT_EQ(index.content("blank/L0/001")->text, "");
}

TEST(TesseractContentAnalyzerTest, ACancelledAnalyzerReadsNothingMore) {
    TesseractContentAnalyzer analyzer(std::chrono::minutes(5));
    // Cancelling before any analysis must still hold for the next call. That call throws instead
    // of returning empty content, which would look the same as a page without text.
    analyzer.cancel();
    EXPECT_THROW(analyzer.analyze(sign("PARKING LOT 24")), ContentAnalysisError);
}

}  // namespace
}  // namespace orvell::photos
