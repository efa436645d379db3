#pragma once

// The identity of the Orvell extension for Chromium-family browsers, which the native-messaging
// host answers and which the host manifests allow.

#include <string_view>

namespace orvell::browser {

struct ChromeNativeHost {
    // The extension's identifier (Chromium identifiers use only the letters a to p).
    static constexpr std::string_view extensionId = "mbeajgkdpfnclohimbeajgkdpfncloha";
    // "chrome-extension://", the identifier and a closing slash: the only origin served.
    static constexpr std::string_view allowedOrigin =
        "chrome-extension://mbeajgkdpfnclohimbeajgkdpfncloha/";
};

}  // namespace orvell::browser
