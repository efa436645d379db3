#pragma once

// Fills an empty database of the stand-in layout with a deterministic history of many messages:
// chat sizes skewed so that a few chats hold most messages, group chats, texts in the column or
// in archived bodies, repeated dates, reactions (added and removed, with "p:0/" and "bp:" guids),
// system items and photo and video attachments (stored paths only, no files). The same count and
// seed give the same database with every compiler.

#include <cstdint>

namespace orvell::messages {

class StandInDatabaseWriter;

struct StandInMessagesGenerator {
    static void fill(StandInDatabaseWriter& writer, std::int64_t messageCount, std::uint64_t seed);
};

}  // namespace orvell::messages
