#pragma once

// Small documents made in the test: zips (DOCX, ODT, zip bombs) written with libzip into memory,
// and PDFs of text pages written out by hand with a correct cross-reference table.

#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvell::files::testing {

struct ZipEntry {
    std::string name;
    std::string content;
    bool stored = false;  // without compression (the "mimetype" of an ODT)
};

// The bytes of a zip holding the entries, in order.
inline std::string zipOf(const std::vector<ZipEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = target ? zip_open_from_source(target, ZIP_TRUNCATE, &error) : nullptr;
    if (archive == nullptr) {
        throw std::runtime_error("zip");
    }
    zip_source_keep(target);
    for (const ZipEntry& entry : entries) {
        zip_source_t* source =
            zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
        const zip_int64_t index =
            zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_OVERWRITE);
        if (index < 0) {
            throw std::runtime_error("zip entry");
        }
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                 entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 9);
    }
    if (zip_close(archive) != 0) {
        throw std::runtime_error("zip close");
    }
    zip_source_open(target);
    zip_source_seek(target, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(target);
    zip_source_seek(target, 0, SEEK_SET);
    std::string out(static_cast<std::size_t>(size), '\0');
    zip_source_read(target, out.data(), static_cast<zip_uint64_t>(size));
    zip_source_close(target);
    zip_source_free(target);
    zip_error_fini(&error);
    return out;
}

// The bytes of a zip of stored entries, written out directly: fast for many entries.
inline std::string storedZipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
    const auto crc32 = [](const std::string& data) {
        std::uint32_t crc = 0xFFFFFFFF;
        for (const char c : data) {
            crc ^= static_cast<unsigned char>(c);
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
            }
        }
        return ~crc;
    };
    const auto le = [](std::string& out, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out += static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    };
    std::string out;
    std::string directory;
    for (const auto& [name, content] : entries) {
        const auto crc = crc32(content);
        const auto size = static_cast<std::uint32_t>(content.size());
        const auto offset = static_cast<std::uint32_t>(out.size());
        le(out, 0x04034b50, 4);  // local file header
        le(out, 20, 2);          // version needed
        le(out, 0, 2);           // flags
        le(out, 0, 2);           // stored
        le(out, 0, 4);           // time and date
        le(out, crc, 4);
        le(out, size, 4);  // compressed size
        le(out, size, 4);
        le(out, static_cast<std::uint32_t>(name.size()), 2);
        le(out, 0, 2);  // extra field length
        out += name;
        out += content;
        le(directory, 0x02014b50, 4);  // central directory entry
        le(directory, 20, 2);          // made by
        le(directory, 20, 2);          // version needed
        le(directory, 0, 2);           // flags
        le(directory, 0, 2);           // stored
        le(directory, 0, 4);           // time and date
        le(directory, crc, 4);
        le(directory, size, 4);
        le(directory, size, 4);
        le(directory, static_cast<std::uint32_t>(name.size()), 2);
        le(directory, 0, 2);  // extra
        le(directory, 0, 2);  // comment
        le(directory, 0, 2);  // disk
        le(directory, 0, 2);  // internal attributes
        le(directory, 0, 4);  // external attributes
        le(directory, offset, 4);
        directory += name;
    }
    const auto directoryOffset = static_cast<std::uint32_t>(out.size());
    out += directory;
    le(out, 0x06054b50, 4);  // end of central directory
    le(out, 0, 2);
    le(out, 0, 2);
    le(out, static_cast<std::uint32_t>(entries.size()), 2);
    le(out, static_cast<std::uint32_t>(entries.size()), 2);
    le(out, static_cast<std::uint32_t>(directory.size()), 4);
    le(out, directoryOffset, 4);
    le(out, 0, 2);
    return out;
}

// The main part of a DOCX whose body is `body`.
inline std::string docxPart(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/"
           "2006/main\"><w:body>" +
           body + "</w:body></w:document>";
}

inline std::string docxOf(const std::string& body) {
    return zipOf({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", docxPart(body)}});
}

inline std::string odtContentXML(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<office:document-content "
           "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
           "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\">"
           "<office:body><office:text>" +
           body + "</office:text></office:body></office:document-content>";
}

inline std::string odtOf(const std::string& body,
                         const std::string& type = "application/vnd.oasis.opendocument.text") {
    return zipOf({{"mimetype", type, true}, {"content.xml", odtContentXML(body)}});
}

// A PDF with one page per text, each text drawn in Helvetica (ASCII letters only).
inline std::string pdfOf(const std::vector<std::string>& pages) {
    std::vector<std::string> objects;
    const std::size_t count = pages.size();
    // 1: catalog, 2: pages, 3: font, then per page its page object and its content stream.
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (std::size_t i = 0; i < count; ++i) {
        kids += std::to_string(4 + 2 * i) + " 0 R ";
    }
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) +
                      " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (std::size_t i = 0; i < count; ++i) {
        objects.push_back(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << "
            "/Font << /F1 3 0 R >> >> /Contents " +
            std::to_string(5 + 2 * i) + " 0 R >>");
        const std::string stream = "BT /F1 12 Tf 72 720 Td (" + pages[i] + ") Tj ET";
        objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                          "\nendstream");
    }
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

}  // namespace orvell::files::testing
