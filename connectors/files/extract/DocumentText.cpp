/*
 * Turns the bytes of an RTF, DOCX or ODT file into plain text. The leading bytes choose between
 * RTF, which goes to its own reader, and a zip, whose entry names choose the format. One XML part
 * is then read whole into memory and walked node by node, each node going to a callback that keeps
 * depth counters and appends to one string. A zip or XML failure gives no text, even when some was
 * already gathered. The process-wide settings of libxml2 are made once, before the first parse.
 */
#include "connectors/files/extract/DocumentText.hpp"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "connectors/files/extract/RTFReader.hpp"
#include "kit/protocol/json/JsonText.hpp"

namespace orvell::files::DocumentText {

namespace {

// The transitional and strict forms of the format put the same elements in different namespaces,
// so either one is accepted.
constexpr std::string_view kWordMain =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kWordStrict = "http://purl.oclc.org/ooxml/wordprocessingml/main";
constexpr std::string_view kOpenDocumentText = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
constexpr std::string_view kOpenDocumentOffice = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr std::string_view kOpenDocumentTextType = "application/vnd.oasis.opendocument.text";
// The most spaces one text:s may stand for; without a limit, a few digits in the file could ask
// for gigabytes.
constexpr long kMostSpaces = 1000;

// ---- zip ----

class ZipArchive {
public:
    // None when the bytes are not a zip or hold too many entries.
    static std::unique_ptr<ZipArchive> open(std::string_view bytes) {
        zip_error_t error;
        zip_error_init(&error);
        // The 0 leaves the buffer with the caller: libzip neither copies nor frees it, so `bytes`
        // must outlive the archive.
        zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
        if (source == nullptr) {
            zip_error_fini(&error);
            return nullptr;
        }
        zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
        zip_error_fini(&error);
        if (archive == nullptr) {
            // After a failed open the source still belongs to the caller; after a successful one
            // the archive owns and frees it.
            zip_source_free(source);
            return nullptr;
        }
        // Wrapped before the entries are counted, so that refusing the archive also releases it.
        auto out = std::unique_ptr<ZipArchive>(new ZipArchive(archive));
        const zip_int64_t entries = zip_get_num_entries(archive, 0);
        if (entries < 0 || static_cast<std::size_t>(entries) > maximumZipEntries) {
            return nullptr;
        }
        return out;
    }
    ~ZipArchive() { zip_discard(archive_); }
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    bool has(const char* name) const { return zip_name_locate(archive_, name, 0) >= 0; }

    // The entry's bytes, read with a hard cap: none when it is missing, unreadable or larger.
    std::optional<std::string> read(const char* name, std::size_t cap = maximumEntryBytes) const {
        const zip_int64_t index = zip_name_locate(archive_, name, 0);
        if (index < 0) {
            return std::nullopt;
        }
        zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
        if (file == nullptr) {
            return std::nullopt;
        }
        std::string out;
        char buffer[65536];
        bool failed = false;
        for (;;) {
            const zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
            if (got < 0) {
                failed = true;
                break;
            }
            if (got == 0) {
                break;
            }
            // Checked before the append, so `out` never grows past the cap. An entry of exactly
            // `cap` bytes is accepted; a larger one gives nothing rather than a cut text.
            if (out.size() + static_cast<std::size_t>(got) > cap) {
                failed = true;
                break;
            }
            out.append(buffer, static_cast<std::size_t>(got));
        }
        zip_fclose(file);
        if (failed) {
            return std::nullopt;
        }
        return out;
    }

private:
    explicit ZipArchive(zip_t* archive) : archive_(archive) {}
    zip_t* archive_;
};

// ---- XML ----

xmlParserInputPtr refuseEntity(const char*, const char*, xmlParserCtxtPtr) {
    // With no input to read from, libxml2 cannot load the external entity, whether it names a file
    // or an address.
    return nullptr;
}

void quiet(void*, const char*, ...) {}

// The entity loader and the generic error function are global to libxml2, so they are set once for
// the process; call_once also holds a second thread back until they are in place.
void prepareXML() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(refuseEntity);
        xmlSetGenericErrorFunc(nullptr, quiet);
    });
}

std::string_view view(const xmlChar* text) {
    return text == nullptr ? std::string_view()
                           : std::string_view(reinterpret_cast<const char*>(text));
}

// One node as the reader stands on it.
struct Node {
    int type = 0;
    // Both names view strings that the reader owns, so a visitor may rely on them only during its
    // call and must copy what it keeps.
    std::string_view namespaceURI;
    std::string_view localName;
    bool isEmpty = false;
    xmlTextReaderPtr reader = nullptr;
};

// Reads `xml` node by node, calling `visit` for each; false when the XML is malformed or holds a
// document type declaration (no document of these formats has one).
template <class Visit>
bool walkXML(std::string_view xml, Visit visit) {
    prepareXML();
    // xmlReaderForMemory takes the length as an int, which the cast below could not hold for a
    // larger size.
    if (xml.size() > static_cast<std::size_t>(INT32_MAX)) {
        return false;
    }
    xmlTextReaderPtr reader =
        xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (reader == nullptr) {
        return false;
    }
    std::unique_ptr<xmlTextReader, void (*)(xmlTextReaderPtr)> owned(reader, xmlFreeTextReader);
    xmlTextReaderSetErrorHandler(
        reader, [](void*, const char*, xmlParserSeverities, xmlTextReaderLocatorPtr) {}, nullptr);
    int status = 0;
    while ((status = xmlTextReaderRead(reader)) == 1) {
        Node node;
        node.type = xmlTextReaderNodeType(reader);
        // Character references and the predefined entities such as the ampersand's arrive as
        // ordinary text, so they are not refused here.
        if (node.type == XML_READER_TYPE_DOCUMENT_TYPE ||
            node.type == XML_READER_TYPE_ENTITY_REFERENCE) {
            return false;
        }
        node.namespaceURI = view(xmlTextReaderConstNamespaceUri(reader));
        node.localName = view(xmlTextReaderConstLocalName(reader));
        node.isEmpty = xmlTextReaderIsEmptyElement(reader) == 1;
        node.reader = reader;
        visit(node);
    }
    // The reader gives 1 for a node, 0 at the proper end and -1 on an error, so a document that
    // breaks off halfway is a failure although its first nodes were visited.
    return status == 0;
}

std::string_view nodeText(const Node& node) {
    return view(xmlTextReaderConstValue(node.reader));
}

bool isElement(const Node& node) {
    return node.type == XML_READER_TYPE_ELEMENT;
}

bool isEnd(const Node& node) {
    return node.type == XML_READER_TYPE_END_ELEMENT;
}

// The white space kinds count as text because an element may hold nothing but the space between
// two words. Indentation between paragraphs is dropped by the callers' depth counters instead.
bool isText(const Node& node) {
    return node.type == XML_READER_TYPE_TEXT || node.type == XML_READER_TYPE_CDATA ||
           node.type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE ||
           node.type == XML_READER_TYPE_WHITESPACE;
}

std::string valid(std::string text) {
    return isValidUtf8(text) ? std::move(text) : repairUtf8(text);
}

}  // namespace

// Keeps text only inside w:t, so w:delText and w:instrText fall away by their names. A paragraph
// whose run holds "A", a w:tab and "B" gives "A", a tab, "B" and a line feed.
std::optional<std::string> docxText(std::string_view documentXML) {
    std::string out;
    int inText = 0;  // depth of w:t
    int inRun = 0;   // depth of w:r
    const bool ok = walkXML(documentXML, [&](const Node& node) {
        const bool word = node.namespaceURI == kWordMain || node.namespaceURI == kWordStrict;
        if (isElement(node) && word) {
            const std::string_view name = node.localName;
            // An empty element gets no end node, so counting it would leave the depth too high and
            // let later text in.
            if (name == "t" && !node.isEmpty) {
                ++inText;
            } else if (name == "r" && !node.isEmpty) {
                ++inRun;
            } else if (inRun > 0 && name == "tab") {
                // Paragraph properties use w:tab too, for tab stops; those stand outside a run and
                // must add nothing.
                out += '\t';
            } else if (inRun > 0 && (name == "br" || name == "cr")) {
                out += '\n';
            } else if (name == "p" && node.isEmpty) {
                // An empty paragraph is still a blank line, and no end node will come to add its
                // line feed.
                out += '\n';
            }
        } else if (isEnd(node) && word) {
            const std::string_view name = node.localName;
            if (name == "t" && inText > 0) {
                --inText;
            } else if (name == "r" && inRun > 0) {
                --inRun;
            } else if (name == "p") {
                out += '\n';
            }
        } else if (isText(node) && inText > 0) {
            out += nodeText(node);
        }
    });
    if (!ok) {
        return std::nullopt;
    }
    return valid(std::move(out));
}

std::optional<std::string> odtText(std::string_view contentXML) {
    std::string out;
    int inParagraph = 0;  // depth of text:p and text:h
    int inNote = 0;       // depth of office:annotation, whose text is no part of the body
    // Kept across callbacks, so white space that runs from one text node into the next still gives
    // one space: "a " followed by " b" in a span becomes "a b".
    bool lastWasSpace = false;
    const auto append = [&](std::string_view text) {
        out += text;
        lastWasSpace = false;
    };
    const bool ok = walkXML(contentXML, [&](const Node& node) {
        const bool text = node.namespaceURI == kOpenDocumentText;
        const bool office = node.namespaceURI == kOpenDocumentOffice;
        const std::string_view name = node.localName;
        if (isElement(node)) {
            if (office && name == "annotation" && !node.isEmpty) {
                ++inNote;
            }
            // Paragraphs inside a note are passed over here and, by the same count, at their end,
            // so they leave inParagraph alone and the paragraph around the note goes on after it.
            if (!text || inNote > 0) {
                return;
            }
            if (name == "p" || name == "h") {
                if (node.isEmpty) {
                    append("\n");
                } else {
                    ++inParagraph;
                    lastWasSpace = false;
                }
            } else if (inParagraph > 0 && name == "s") {
                long count = 1;
                // The namespace is passed as a C string, which works because kOpenDocumentText
                // views a whole literal, ending zero included.
                if (xmlChar* c = xmlTextReaderGetAttributeNs(
                        node.reader, reinterpret_cast<const xmlChar*>("c"),
                        reinterpret_cast<const xmlChar*>(kOpenDocumentText.data()))) {
                    // strtol gives 0 for text that is no number, which the clamp raises to 1; "3"
                    // gives 3 spaces and "5000" gives 1000.
                    count = std::clamp(std::strtol(reinterpret_cast<const char*>(c), nullptr, 10),
                                       1L, kMostSpaces);
                    xmlFree(c);
                }
                // append clears lastWasSpace, so an ordinary space that follows these is kept as
                // well.
                append(std::string(static_cast<std::size_t>(count), ' '));
            } else if (inParagraph > 0 && name == "tab") {
                append("\t");
            } else if (inParagraph > 0 && name == "line-break") {
                append("\n");
            }
        } else if (isEnd(node)) {
            if (office && name == "annotation" && inNote > 0) {
                --inNote;
            } else if (text && inNote == 0 && (name == "p" || name == "h") && inParagraph > 0) {
                --inParagraph;
                append("\n");
            }
        } else if (isText(node) && inParagraph > 0 && inNote == 0) {
            // White space in a paragraph's text runs together as one space.
            for (const char c : nodeText(node)) {
                const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
                if (space) {
                    if (!lastWasSpace) {
                        out += ' ';
                        lastWasSpace = true;
                    }
                } else {
                    out += c;
                    lastWasSpace = false;
                }
            }
        }
    });
    if (!ok) {
        return std::nullopt;
    }
    return valid(std::move(out));
}

std::optional<std::string> text(std::string_view bytes) {
    if (RTFReader::looksLikeRTF(bytes)) {
        return RTFReader::text(bytes);
    }
    if (bytes.substr(0, 2) != "PK") {
        return std::nullopt;
    }
    const std::unique_ptr<ZipArchive> archive = ZipArchive::open(bytes);
    if (!archive) {
        return std::nullopt;
    }
    // The entry's presence settles the format: if it then cannot be read, the answer is none and
    // content.xml is not tried.
    if (archive->has("word/document.xml")) {
        const std::optional<std::string> xml = archive->read("word/document.xml");
        return xml ? docxText(*xml) : std::nullopt;
    }
    if (archive->has("content.xml")) {
        // The expected type is far shorter than 256 bytes; an entry over that cap reads as none,
        // and the document is refused.
        const std::optional<std::string> type = archive->read("mimetype", 256);
        // Only white space may follow the type: a trailing line feed passes, but "-template" after
        // it does not.
        if (!type || type->substr(0, kOpenDocumentTextType.size()) != kOpenDocumentTextType ||
            type->find_first_not_of(" \r\n\t", kOpenDocumentTextType.size()) != std::string::npos) {
            return std::nullopt;
        }
        const std::optional<std::string> xml = archive->read("content.xml");
        return xml ? odtText(*xml) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace orvell::files::DocumentText
