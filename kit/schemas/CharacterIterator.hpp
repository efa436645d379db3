#pragma once

// The break iterator over user-perceived characters (root locale) of the calling thread, made on
// first use: making one loads rule data, so each thread keeps its own. Null when ICU could not
// make it. Callers set its text before each use.

#include <unicode/brkiter.h>

namespace orvell {

icu::BreakIterator* threadCharacterIterator();

}  // namespace orvell
