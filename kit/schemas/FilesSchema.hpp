#pragma once

// The Files connector's tools as AI apps see them: the nine tool names in manifest order, the
// limits the connector enforces, and the argument and result records with their JSON keys.
// Files are named by a shared folder's identifier ("folderId") and a path inside that folder.
// The records only read and write JSON; every limit and cross-field rule is the connector's.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/connector/FileKind.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/schemas/ToolImage.hpp"

namespace orvell {

// ---- tools ----

enum class FilesTool {
    listFolders,
    listFiles,
    searchFiles,
    readFile,
    writeFile,
    editFile,
    moveFile,
    trashFile,
    createFolder,
};

// Wire names in the order the connector's manifest lists them. A call's tool text matches one
// of them exactly or names no Files tool.
template <>
struct JsonEnum<FilesTool> {
    static constexpr std::array<EnumCase<FilesTool>, 9> cases{{
        {FilesTool::listFolders, "list_mac_folders"},
        {FilesTool::listFiles, "list_mac_files"},
        {FilesTool::searchFiles, "search_mac_files"},
        {FilesTool::readFile, "read_mac_file"},
        {FilesTool::writeFile, "write_mac_file"},
        {FilesTool::editFile, "edit_mac_file"},
        {FilesTool::moveFile, "move_mac_file"},
        {FilesTool::trashFile, "trash_mac_file"},
        {FilesTool::createFolder, "create_mac_folder"},
    }};
};

// True for the five tools that change files: write, edit, move, trash, create folder.
bool isWrite(FilesTool tool);

// ---- limits ----

namespace FilesLimits {
// Largest "limit" of list_mac_files.
inline constexpr std::int64_t maximumListLimit = 500;
// Largest "limit" of search_mac_files.
inline constexpr std::int64_t maximumSearchLimit = 50;
// Most characters of text in one read_mac_file answer.
inline constexpr std::int64_t maximumReadCharacters = 200000;
// Most PDF pages read by one read_mac_file.
inline constexpr std::int64_t maximumPDFPages = 50;
// Largest file that read_mac_file reads (50 MiB).
inline constexpr std::int64_t maximumReadBytes = 52428800;
// Longest side, in pixels, of the picture read_mac_file returns for an image.
inline constexpr std::int64_t imagePixels = 1568;
// Largest file the change tools touch, in megabytes; apps see it as "maxChangeMegabytes".
inline constexpr std::int64_t maximumChangeMegabytes = 10;
// The same limit in bytes.
inline constexpr std::int64_t maximumChangeBytes = maximumChangeMegabytes * 1048576;
// Longest "text" of write_mac_file, in characters.
inline constexpr std::int64_t maximumWriteCharacters = 10485760;
// Most entries in "edits" of one edit_mac_file.
inline constexpr std::int64_t maximumEdits = 20;
// Seconds to wait for a file that is only in the cloud to download before using it.
inline constexpr double downloadWaitSeconds = 20.0;
// Days that earlier versions kept by the change tools are held.
inline constexpr std::int64_t backupDays = 30;
// Total size of all kept earlier versions (1 GiB).
inline constexpr std::int64_t maximumBackupBytes = 1073741824;
}  // namespace FilesLimits

// ---- enumerations with a JSON form ----

// The "mode" of write_mac_file.
enum class FileWriteMode { create, replace, append };

template <>
struct JsonEnum<FileWriteMode> {
    static constexpr std::array<EnumCase<FileWriteMode>, 3> cases{{
        {FileWriteMode::create, "CREATE"},
        {FileWriteMode::replace, "REPLACE"},
        {FileWriteMode::append, "APPEND"},
    }};
};

// What one entry of a shared folder is. `package` is an application or a document made of many
// files.
enum class FileEntryKind { folder, text, pdf, image, document, package, other };

template <>
struct JsonEnum<FileEntryKind> {
    static constexpr std::array<EnumCase<FileEntryKind>, 7> cases{{
        {FileEntryKind::folder, "FOLDER"},
        {FileEntryKind::text, "TEXT"},
        {FileEntryKind::pdf, "PDF"},
        {FileEntryKind::image, "IMAGE"},
        {FileEntryKind::document, "DOCUMENT"},
        {FileEntryKind::package, "PACKAGE"},
        {FileEntryKind::other, "OTHER"},
    }};
};

// The kind under which the Files rules judge an entry: none for a folder, `other` for a
// package, the kind of the same name otherwise.
std::optional<FileKind> fileKind(FileEntryKind kind);

// ---- arguments ----

// list_mac_files.
struct ListFilesArguments {
    std::string folderId;
    std::optional<std::string> path;  // none: the shared folder itself
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> limit;

    bool operator==(const ListFilesArguments&) const = default;
    static constexpr auto jsonFields() {
        using T = ListFilesArguments;
        return std::tuple{field("folderId", &T::folderId), field("path", &T::path),
                          field("offset", &T::offset), field("limit", &T::limit)};
    }
};

// search_mac_files.
struct SearchFilesArguments {
    std::string query;
    std::optional<std::string> folderId;  // none: every shared folder the app may see
    std::optional<FileKind> kind;
    std::optional<bool> searchContents;
    std::optional<std::int64_t> limit;

    bool operator==(const SearchFilesArguments&) const = default;
    static constexpr auto jsonFields() {
        using T = SearchFilesArguments;
        return std::tuple{field("query", &T::query), field("folderId", &T::folderId),
                          field("kind", &T::kind), field("searchContents", &T::searchContents),
                          field("limit", &T::limit)};
    }
};

// read_mac_file.
struct ReadFileArguments {
    std::string folderId;
    std::string path;
    std::optional<std::int64_t> offset;     // characters of text to skip
    std::optional<std::int64_t> startPage;  // first PDF page, from 1

    bool operator==(const ReadFileArguments&) const = default;
    static constexpr auto jsonFields() {
        using T = ReadFileArguments;
        return std::tuple{field("folderId", &T::folderId), field("path", &T::path),
                          field("offset", &T::offset), field("startPage", &T::startPage)};
    }
};

// write_mac_file. The connector takes exactly one of `text` and `data` (base64), and APPEND only
// with `text`; both are optional here.
struct WriteFileArguments {
    std::string folderId;
    std::string path;
    FileWriteMode mode = FileWriteMode::create;
    std::optional<std::string> text;
    std::optional<std::string> data;

    bool operator==(const WriteFileArguments&) const = default;
    static constexpr auto jsonFields() {
        using T = WriteFileArguments;
        return std::tuple{field("folderId", &T::folderId), field("path", &T::path),
                          field("mode", &T::mode), field("text", &T::text),
                          field("data", &T::data)};
    }
};

// One replacement of edit_mac_file. Without `replaceAll` (or false) the old text must occur once.
struct FileTextEdit {
    std::string oldText;
    std::string newText;
    std::optional<bool> replaceAll;

    bool operator==(const FileTextEdit&) const = default;
    static constexpr auto jsonFields() {
        using T = FileTextEdit;
        return std::tuple{field("oldText", &T::oldText), field("newText", &T::newText),
                          field("replaceAll", &T::replaceAll)};
    }
};

// edit_mac_file.
struct EditFileArguments {
    std::string folderId;
    std::string path;
    std::vector<FileTextEdit> edits;

    bool operator==(const EditFileArguments&) const = default;
    static constexpr auto jsonFields() {
        using T = EditFileArguments;
        return std::tuple{field("folderId", &T::folderId), field("path", &T::path),
                          field("edits", &T::edits)};
    }
};

// move_mac_file.
struct MoveFileArguments {
    std::string folderId;
    std::string path;
    std::optional<std::string> toFolderId;  // none: the same shared folder
    std::string toPath;

    bool operator==(const MoveFileArguments&) const = default;
    static constexpr auto jsonFields() {
        using T = MoveFileArguments;
        return std::tuple{field("folderId", &T::folderId), field("path", &T::path),
                          field("toFolderId", &T::toFolderId), field("toPath", &T::toPath)};
    }
};

// trash_mac_file and create_mac_folder.
struct FilePathArguments {
    std::string folderId;
    std::string path;

    bool operator==(const FilePathArguments&) const = default;
    static constexpr auto jsonFields() {
        using T = FilePathArguments;
        return std::tuple{field("folderId", &T::folderId), field("path", &T::path)};
    }
};

// ---- results ----

// One shared folder in list_mac_folders' answer to an app.
struct SharedFolderSummary {
    std::string folderId;
    std::string name;
    std::string location;  // where the folder is, as a person reads it
    bool canChange = false;
    std::int64_t maxChangeMegabytes = 0;  // FilesLimits::maximumChangeMegabytes, or 0
    bool allowDelete = false;

    bool operator==(const SharedFolderSummary&) const = default;
    static constexpr auto jsonFields() {
        using T = SharedFolderSummary;
        return std::tuple{field("folderId", &T::folderId),
                          field("name", &T::name),
                          field("location", &T::location),
                          field("canChange", &T::canChange),
                          field("maxChangeMegabytes", &T::maxChangeMegabytes),
                          field("allowDelete", &T::allowDelete)};
    }
};

// list_mac_folders for an app: the shared folders it may see.
struct ListSharedFoldersResult {
    std::vector<SharedFolderSummary> folders;

    bool operator==(const ListSharedFoldersResult&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("folders", &ListSharedFoldersResult::folders)};
    }
};

// One shared folder offered to the service's rules editor.
struct SharedFolderChoice {
    std::string folderId;
    std::string name;
    std::string location;

    bool operator==(const SharedFolderChoice&) const = default;
    static constexpr auto jsonFields() {
        using T = SharedFolderChoice;
        return std::tuple{field("folderId", &T::folderId), field("name", &T::name),
                          field("location", &T::location)};
    }
};

// list_mac_folders without a calling app: every shared folder.
struct SharedFolderChoicesResult {
    std::vector<SharedFolderChoice> folders;

    bool operator==(const SharedFolderChoicesResult&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("folders", &SharedFolderChoicesResult::folders)};
    }
};

// One file or folder in the answers of the list, search, read and change tools.
struct FileEntry {
    std::string folderId;
    std::string path;  // relative to the shared folder
    std::string name;  // the last part of the path
    FileEntryKind kind = FileEntryKind::other;
    std::optional<std::int64_t> sizeBytes;  // none for folders
    std::int64_t modifiedAtMilliseconds = 0;
    bool downloaded = false;  // false for a cloud item not on this computer
    bool canChange = false;
    std::optional<std::string> snippet;  // search answers: the matching text

    bool operator==(const FileEntry&) const = default;
    static constexpr auto jsonFields() {
        using T = FileEntry;
        return std::tuple{field("folderId", &T::folderId),
                          field("path", &T::path),
                          field("name", &T::name),
                          field("kind", &T::kind),
                          field("sizeBytes", &T::sizeBytes),
                          field("modifiedAtMilliseconds", &T::modifiedAtMilliseconds),
                          field("downloaded", &T::downloaded),
                          field("canChange", &T::canChange),
                          field("snippet", &T::snippet)};
    }
};

// list_mac_files.
struct ListFilesResult {
    std::string folderName;
    std::string path;
    std::vector<FileEntry> entries;
    std::int64_t hiddenCount = 0;  // entries left out because the app's rules hide them
    bool hasMore = false;

    bool operator==(const ListFilesResult&) const = default;
    static constexpr auto jsonFields() {
        using T = ListFilesResult;
        return std::tuple{field("folderName", &T::folderName), field("path", &T::path),
                          field("entries", &T::entries), field("hiddenCount", &T::hiddenCount),
                          field("hasMore", &T::hasMore)};
    }
};

// search_mac_files.
struct SearchFilesResult {
    std::vector<FileEntry> files;
    bool hasMore = false;
    bool searchedContents = false;

    bool operator==(const SearchFilesResult&) const = default;
    static constexpr auto jsonFields() {
        using T = SearchFilesResult;
        return std::tuple{field("files", &T::files), field("hasMore", &T::hasMore),
                          field("searchedContents", &T::searchedContents)};
    }
};

// The picture of an image file ("data", "mimeType", "width", "height").
using FileImage = ToolImage;

// read_mac_file: a slice of text, PDF pages or a picture.
struct ReadFileResult {
    FileEntry file;
    std::string folderName;
    std::optional<std::string> text;
    std::optional<std::int64_t> offset;  // where this slice starts, in characters
    bool truncated = false;
    std::optional<std::int64_t> nextOffset;
    std::optional<std::int64_t> pageCount;
    std::optional<std::int64_t> startPage;
    std::optional<std::int64_t> nextPage;
    std::optional<FileImage> image;

    bool operator==(const ReadFileResult&) const = default;
    static constexpr auto jsonFields() {
        using T = ReadFileResult;
        return std::tuple{field("file", &T::file),           field("folderName", &T::folderName),
                          field("text", &T::text),           field("offset", &T::offset),
                          field("truncated", &T::truncated), field("nextOffset", &T::nextOffset),
                          field("pageCount", &T::pageCount), field("startPage", &T::startPage),
                          field("nextPage", &T::nextPage),   field("image", &T::image)};
    }
};

// The answer of every change tool.
struct FileChangeResult {
    FileEntry file;  // the item after the change
    std::string folderName;
    std::optional<std::string> fromFolderName;  // move_mac_file
    std::optional<std::string> fromPath;        // move_mac_file
    bool previousVersionKept = false;
    bool inTrash = false;
    std::optional<std::int64_t> replacements;  // edit_mac_file

    bool operator==(const FileChangeResult&) const = default;
    static constexpr auto jsonFields() {
        using T = FileChangeResult;
        return std::tuple{field("file", &T::file),
                          field("folderName", &T::folderName),
                          field("fromFolderName", &T::fromFolderName),
                          field("fromPath", &T::fromPath),
                          field("previousVersionKept", &T::previousVersionKept),
                          field("inTrash", &T::inTrash),
                          field("replacements", &T::replacements)};
    }
};

}  // namespace orvell
