/*
 * Opens an image with libvips to get its upright size and raw metadata blocks, then judges those
 * blocks against short lists of permitted entries. header does the reading and checks the format
 * both before and after libvips opens the bytes; hasNoMetadata builds on its result. libexif
 * parses the EXIF block and libxml2 the XMP packet, and both parsed trees are released before the
 * answer is returned. Bytes that header cannot read and XMP that does not parse both give false.
 */
#include "connectors/photos/imaging/ImageMetadata.hpp"

#include <glib.h>
#include <libexif/exif-data.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/image/ImageThumbnails.hpp"
#include "platform/image/detail/Vips.hpp"

namespace orvell::photos {

namespace {

constexpr const char* kRdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr const char* kMetaNamespace = "adobe:ns:meta/";
constexpr const char* kExifNamespace = "http://ns.adobe.com/exif/1.0/";

// None when the field is absent or is not a blob. The bytes are copied because libvips keeps
// ownership of them, and they would go away with the image.
std::optional<std::string> blob(const vips::VImage& image, const char* name) {
    if (image.get_typeof(name) == 0) {
        return std::nullopt;
    }
    const void* data = nullptr;
    std::size_t size = 0;
    if (vips_image_get_blob(image.get_image(), name, &data, &size) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    return std::string(static_cast<const char*>(data), size);
}

struct ExifDataDeleter {
    void operator()(ExifData* data) const { exif_data_unref(data); }
};
using ExifDataPtr = std::unique_ptr<ExifData, ExifDataDeleter>;

// Entries as they are stored: nothing added that the file lacks, nothing unknown dropped.
ExifDataPtr loadExif(std::string_view exif) {
    ExifDataPtr data(exif_data_new());
    if (!data) {
        return nullptr;
    }
    // Both options act during loading, so they must be off before the call below. With the first
    // on, libexif adds entries the specification requires, and exifIsClean would reject a file for
    // entries it never had.
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
    exif_data_load_data(data.get(), reinterpret_cast<const unsigned char*>(exif.data()),
                        static_cast<unsigned int>(std::min<std::size_t>(
                            exif.size(), std::numeric_limits<unsigned int>::max())));
    return data;
}

// One entry in any of the four IFDs below is enough for false, while the EXIF IFD is compared tag
// by tag with three permitted ones. A block with just ColorSpace there passes; add Orientation in
// IFD0 and it fails.
bool exifIsClean(std::string_view exif) {
    ExifDataPtr data = loadExif(exif);
    if (!data) {
        return false;
    }
    for (ExifIfd ifd : {EXIF_IFD_0, EXIF_IFD_1, EXIF_IFD_GPS, EXIF_IFD_INTEROPERABILITY}) {
        if (data->ifd[ifd] != nullptr && data->ifd[ifd]->count > 0) {
            return false;
        }
    }
    if (data->size > 0 || exif_data_get_mnote_data(data.get()) != nullptr) {
        return false;  // a thumbnail or a maker note
    }
    const ExifContent* exifEntries = data->ifd[EXIF_IFD_EXIF];
    if (exifEntries == nullptr) {
        return true;
    }
    for (unsigned int i = 0; i < exifEntries->count; ++i) {
        const ExifTag tag = exifEntries->entries[i]->tag;
        if (tag != EXIF_TAG_COLOR_SPACE && tag != EXIF_TAG_PIXEL_X_DIMENSION &&
            tag != EXIF_TAG_PIXEL_Y_DIMENSION) {
            return false;
        }
    }
    return true;
}

// Compares the namespace URI and not the prefix, so a document that binds another prefix to RDF
// still matches.
bool named(const xmlNode* node, const char* ns, const char* name) {
    return node->ns != nullptr && node->ns->href != nullptr &&
           std::strcmp(reinterpret_cast<const char*>(node->ns->href), ns) == 0 &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// An XMP property that may stay: EXIF colour space or pixel dimensions, under the "exif" prefix.
bool allowedProperty(const xmlNs* ns, const xmlChar* name) {
    if (ns == nullptr || ns->href == nullptr || ns->prefix == nullptr || name == nullptr ||
        std::strcmp(reinterpret_cast<const char*>(ns->prefix), "exif") != 0 ||
        std::strcmp(reinterpret_cast<const char*>(ns->href), kExifNamespace) != 0) {
        return false;
    }
    const auto* text = reinterpret_cast<const char*>(name);
    return std::strcmp(text, "ColorSpace") == 0 || std::strcmp(text, "PixelXDimension") == 0 ||
           std::strcmp(text, "PixelYDimension") == 0;
}

// Loops over siblings and recurses only into children, so `depth` counts nesting, not elements,
// and the limit bounds the stack used on deeply nested input. The xmpmeta, RDF and Description
// wrappers are opened; any other element must itself be a permitted property. A null node, such as
// the children of an empty wrapper, gives true.
bool xmpNodeIsClean(const xmlNode* node, int depth) {
    if (depth > 64) {
        return false;
    }
    for (; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) {
            continue;
        }
        if (named(node, kMetaNamespace, "xmpmeta") || named(node, kRdfNamespace, "RDF")) {
            if (!xmpNodeIsClean(node->children, depth + 1)) {
                return false;
            }
            continue;
        }
        if (named(node, kRdfNamespace, "Description")) {
            // XMP lets a simple property stand as an attribute of Description, such as
            // exif:ColorSpace="1", so attributes face the same list as elements. RDF's own, such
            // as rdf:about, are let through.
            for (const xmlAttr* attribute = node->properties; attribute != nullptr;
                 attribute = attribute->next) {
                const bool rdf = attribute->ns != nullptr && attribute->ns->href != nullptr &&
                                 std::strcmp(reinterpret_cast<const char*>(attribute->ns->href),
                                             kRdfNamespace) == 0;
                if (!rdf && !allowedProperty(attribute->ns, attribute->name)) {
                    return false;
                }
            }
            if (!xmpNodeIsClean(node->children, depth + 1)) {
                return false;
            }
            continue;
        }
        if (!allowedProperty(node->ns, node->name)) {
            return false;
        }
    }
    return true;
}

bool xmpIsClean(std::string_view xmp) {
    if (xmp.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return false;
    }
    // No network, no external entities, no entity expansion, no messages.
    xmlDocPtr document = xmlReadMemory(xmp.data(), static_cast<int>(xmp.size()), nullptr, nullptr,
                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (document == nullptr) {
        xmlResetLastError();
        return false;
    }
    // The nodes belong to the document, so the walk has to finish before xmlFreeDoc.
    const bool clean = xmpNodeIsClean(xmlDocGetRootElement(document), 0);
    xmlFreeDoc(document);
    return clean;
}

// An unrecognised format arrives as an empty optional, which equals none of these and gives false.
bool readable(std::optional<ImageFormat> format) {
    return format == ImageFormat::jpeg || format == ImageFormat::png ||
           format == ImageFormat::webp || format == ImageFormat::heif;
}

}  // namespace

std::optional<ImageHeader> ImageMetadata::header(std::string_view bytes) {
    if (bytes.empty() || !readable(ImageThumbnails::formatOf(bytes))) {
        return std::nullopt;
    }
    imaging_detail::startVips();
    try {
        vips::VImage image = vips::VImage::new_from_buffer(
            bytes.data(), bytes.size(), "",
            vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        const char* loader = nullptr;
        if (vips_image_get_string(image.get_image(), "vips-loader", &loader) != 0 ||
            loader == nullptr) {
            vips_error_clear();
            return std::nullopt;
        }
        // libvips picks a loader from its own look at the bytes, so its choice is checked too.
        // Prefixes are compared because the names can carry a suffix, as in jpegload_buffer.
        const std::string_view name(loader);
        if (!name.starts_with("jpegload") && !name.starts_with("pngload") &&
            !name.starts_with("webpload") && !name.starts_with("heifload")) {
            return std::nullopt;
        }
        ImageHeader header;
        header.width = image.width();
        header.height = image.height();
        // Orientations 5 to 8 lie on their side: 4000 by 3000 stored with orientation 6 is
        // reported as 3000 by 4000.
        if (vips_image_get_orientation_swap(image.get_image())) {
            std::swap(header.width, header.height);
        }
        header.exif = blob(image, VIPS_META_EXIF_NAME);
        header.xmp = blob(image, VIPS_META_XMP_NAME);
        header.iptc = blob(image, VIPS_META_IPTC_NAME);
        return header;
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

bool ImageMetadata::hasNoMetadata(std::string_view bytes) {
    const std::optional<ImageHeader> read = header(bytes);
    // The presence of an IPTC block is enough for false, without parsing it; EXIF and XMP may be
    // absent or must pass their own check.
    if (!read || read->iptc) {
        return false;
    }
    if (read->exif && !exifIsClean(*read->exif)) {
        return false;
    }
    return !read->xmp || xmpIsClean(*read->xmp);
}

}  // namespace orvell::photos
