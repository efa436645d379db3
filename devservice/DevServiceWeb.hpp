#pragma once

// Texts of the development service's web side: escaping, the check of return paths, and the
// minimal HTML pages.

#include <string>
#include <string_view>

namespace orvell::devweb {

// The text with & < > " ' replaced by their HTML entities.
std::string htmlEscape(std::string_view text);
// Every byte but the unreserved characters (letters, digits, - . _ ~) as %XX, for a query value.
std::string percentEncodeComponent(std::string_view text);
// Every byte outside printable ASCII as %XX, for a local path put in a Location header.
std::string percentEncodePath(std::string_view path);

// A path on this site: starts with exactly one "/" and holds no backslash, space or control
// character (after percent-decoding, as the value arrives).
bool isLocalReturnPath(std::string_view path);
// The path when it is local, else "/".
std::string localReturnPath(std::string_view path);

// "/setup": the six connectors with their set-up and turn-off links.
std::string setupPage(std::string_view accountLabel);
// "/", "/activity", "/tools/mac_files": a heading and the account label.
std::string simplePage(std::string_view title, std::string_view accountLabel);
// "/sign-in": how to sign in, naming the page to return to.
std::string signInPage(std::string_view returnTo);

}  // namespace orvell::devweb
