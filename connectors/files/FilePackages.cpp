/*
 * Decides from a name alone whether a folder counts as a package, by comparing what follows its
 * last dot with a fixed list.
 */
#include "connectors/files/FilePackages.hpp"

#include <array>
#include <cctype>

namespace orvell::files {

namespace {

constexpr std::array<std::string_view, 13> kPackageExtensions{
    "app",  "bundle", "framework", "plugin",  "appex", "kext",          "pkg",
    "mpkg", "rtfd",   "pages",     "numbers", "key",   "photoslibrary",
};

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values, which a plain char above 0x7F can hold; the
        // cast avoids that.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool isPackageExtension(std::string_view extension) {
    for (std::string_view known : kPackageExtensions) {
        if (equalsIgnoringAsciiCase(extension, known)) {
            return true;
        }
    }
    return false;
}

bool isPackageName(std::string_view name) {
    // Only the last dot counts: "a.app.old" is not a package, and "a." gives an empty extension
    // that matches nothing.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return false;
    }
    return isPackageExtension(name.substr(dot + 1));
}

}  // namespace orvell::files
