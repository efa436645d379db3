// Arbitrary bytes as an address book in vCard form. Nothing may crash or hang; every contact
// keeps within the handle limit, every text comes back as well-formed UTF-8, and reading is the
// same whether lines end in CRLF or LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connectors/messages/VCardReader.hpp"
#include "fuzz/FuzzChecks.hpp"
#include "kit/protocol/json/JsonText.hpp"

using namespace orvell::messages;

namespace {

void requireWellFormed(const std::string& text) {
    if (orvell::repairUtf8(text) != text) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = orvell::fuzzing::inputText(data, size);
    const auto contacts = VCardReader::read(text);
    for (const auto& contact : contacts) {
        if (contact.phones.size() + contact.emails.size() > VCardReader::maximumHandlesPerContact) {
            std::abort();
        }
        if (const auto name = contact.displayName()) {
            if (name->empty()) {
                std::abort();
            }
            requireWellFormed(*name);
        }
        for (const auto& phone : contact.phones) {
            requireWellFormed(phone.number);
        }
        for (const auto& email : contact.emails) {
            requireWellFormed(email);
        }
    }
    if (text.find('\r') == std::string_view::npos) {
        std::string crlf;
        for (const char c : text) {
            if (c == '\n') {
                crlf += '\r';
            }
            crlf += c;
        }
        if (VCardReader::read(crlf) != contacts) {
            std::abort();
        }
    }
    return 0;
}
