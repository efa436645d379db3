// Decodes arbitrary archived message bodies with a plain text beside them. The input's first byte
// is the length of the text, the text follows (repaired to UTF-8, as the database layer gives
// it), and the rest is the body. A found text is well-formed UTF-8, never empty, free of
// attachment placeholders and already trimmed.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "connectors/messages/AttributedBodyDecoder.hpp"
#include "connectors/messages/TypedStreamScanner.hpp"
#include "kit/protocol/json/JsonText.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using orvell::messages::AttributedBodyDecoder;
    using orvell::messages::TypedStreamScanner;
    if (size == 0) {
        return 0;
    }
    const std::size_t textLength = std::min<std::size_t>(data[0], size - 1);
    const std::string text =
        orvell::repairUtf8(std::string(reinterpret_cast<const char*>(data + 1), textLength));
    const orvell::Bytes body(data + 1 + textLength, data + size);

    if (const auto scanned = TypedStreamScanner::firstString(body)) {
        if (scanned->empty() || !orvell::isValidUtf8(*scanned)) {
            std::abort();
        }
    }
    for (const auto& [withBody, withText] :
         {std::pair{true, true}, std::pair{true, false}, std::pair{false, true}}) {
        const auto result = AttributedBodyDecoder::messageText(
            withBody ? std::optional<orvell::Bytes>(body) : std::nullopt,
            withText ? std::optional<std::string>(text) : std::nullopt);
        if (!result) {
            continue;
        }
        if (result->empty() || !orvell::isValidUtf8(*result) ||
            result->find("\xEF\xBF\xBC") != std::string::npos ||
            AttributedBodyDecoder::cleaned(*result) != *result) {
            std::abort();
        }
    }
    return 0;
}
