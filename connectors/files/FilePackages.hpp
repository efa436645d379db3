#pragma once

// Folders that a person sees as one item (an application, a document made of many files): a
// folder whose name ends in one of the package extensions ("Keynote.app", "Report.pages"),
// compared without regard to ASCII case. Packages are never shared, walked or listed inside.

#include <string_view>

namespace orvell::files {

// The extension without its dot ("app"); any case.
bool isPackageExtension(std::string_view extension);
// Whether a folder of that name is a package; a name that is only an extension (".app") is not.
bool isPackageName(std::string_view name);

}  // namespace orvell::files
