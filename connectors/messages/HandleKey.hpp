#pragma once

// HandleKey: the form in which handles (phone numbers and e-mail addresses as Messages and
// Contacts store them) are compared. An e-mail address keys on its lower-case form; a phone number
// on its last ten digits, so "+1 (555) 010-2030", "555.010.2030" and "5550102030" are one key;
// anything else (a business name) on its lower-case form. Locale-independent; safe from any
// thread.

#include <string>
#include <string_view>

namespace orvell::messages {

struct HandleKey {
    static std::string key(std::string_view handle);
};

}  // namespace orvell::messages
