// Arbitrary bytes, ill-formed UTF-8 included, as a received message and its sender, as an outgoing
// text, as a name query and text, as a handle and as a recipient of a new chat. Nothing may crash
// or hang, and the answers must not depend on which part of the input plays which role twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "connectors/messages/FuzzyMatch.hpp"
#include "connectors/messages/HandleKey.hpp"
#include "connectors/messages/LinkDetector.hpp"
#include "connectors/messages/MessagesConnector.hpp"
#include "connectors/messages/SensitiveMessageDetector.hpp"
#include "fuzz/FuzzChecks.hpp"

using namespace orvell::messages;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = orvell::fuzzing::inputText(data, size);
    // The first line is the query and the sender; the rest is the text.
    const std::size_t newline = text.find('\n');
    const std::string_view head = text.substr(0, newline);
    const std::string_view body =
        newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);

    const bool sensitive = SensitiveMessageDetector::isSensitive(text, head);
    if (SensitiveMessageDetector::isBusinessSender(head) && !sensitive) {
        std::abort();  // a business sender's messages are always sensitive
    }
    (void)SensitiveMessageDetector::isSensitive(body, std::nullopt);
    (void)LinkDetector::containsLink(text);

    const auto score = FuzzyMatch::score(head, body, {std::string(text)});
    if (score && (*score < 1)) {
        std::abort();
    }
    const FuzzyMatch::Query query(head);
    if (FuzzyMatch::score(query, body, {std::string(text)}) != score) {
        std::abort();  // preparing a query changes nothing
    }
    if (query.hasWords() && !FuzzyMatch::score(head, head)) {
        std::abort();  // a query with words always matches itself
    }
    (void)FuzzyMatch::matches(body, head);

    const std::string key = HandleKey::key(text);
    if (HandleKey::key(key) != key && text.find('@') != std::string_view::npos) {
        std::abort();  // an e-mail key is its own key
    }

    if (const auto handle = MessagesConnector::directHandle(head)) {
        if (handle->empty() || MessagesConnector::directHandle(*handle) != handle) {
            std::abort();  // a handle in its sending form is its own sending form
        }
    }
    const std::string comparable = MessagesConnector::comparableText(body);
    if (MessagesConnector::comparableText(comparable) != comparable) {
        std::abort();  // the comparable form is stable
    }
    return 0;
}
