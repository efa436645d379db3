#pragma once

// LinkDetector: whether an outgoing text holds a link, so that apps whose rules do not allow links
// cannot send one. A link is a URL with a scheme ("https://…", "ftp://…"), a "mailto:" address,
// an e-mail address, the markers "http://", "https://" and "www." in any case, or a domain of two
// or more labels whose first and last labels have two or more characters ("example.com/path").
// A pure function over a pattern compiled once per process; safe from any thread. A text long and
// contrived enough to exhaust the pattern's work limit counts as holding a link.

#include <string_view>

namespace orvell::messages {

struct LinkDetector {
    static bool containsLink(std::string_view text);
};

}  // namespace orvell::messages
