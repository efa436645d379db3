#pragma once

// Base64 (RFC 4648): the standard alphabet with "=" fill, and the URL-safe alphabet ("-" and "_"
// in place of "+" and "/") without fill. Never adds line breaks.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/Bytes.hpp"

namespace orvell {

struct Base64Decoding {
    // Skip every character outside the alphabet (line breaks, blanks) before decoding.
    bool ignoreUnknownCharacters = false;
};

std::string base64Encode(ByteView bytes);
// Standard alphabet, fill required (the text's length is a multiple of 4); none for anything
// else.
std::optional<Bytes> base64Decode(std::string_view text, Base64Decoding options = {});
// The number of bytes base64Decode would give for the text, counted without decoding; none when
// it would not decode. Lets a caller refuse a text that decodes too large before decoding it.
std::optional<std::size_t> base64DecodedSize(std::string_view text, Base64Decoding options = {});

std::string base64UrlEncode(ByteView bytes);
// URL-safe alphabet, with or without fill.
std::optional<Bytes> base64UrlDecode(std::string_view text);

}  // namespace orvell
