#pragma once

// The Browser connector's diagnostics: four checks in a fixed order — the running system, whether
// Chromium-family browsers can start the native-messaging host (a current manifest in place),
// and whether Safari's and Chrome's extensions talk to the broker. Runs on the broker's loop;
// never fails and writes nothing.

#include <string>
#include <vector>

#include "connectors/browser/BrowserBroker.hpp"
#include "kit/protocol/xpc/DiagnosticCheck.hpp"
#include "platform/runtime/Task.hpp"

namespace orvell::browser {

struct BrowserDiagnostics {
    // `hostPath` is the Browser agent's program, as the manifest installer is given it.
    static Task<std::vector<DiagnosticCheck>> run(std::shared_ptr<BrowserBroker> broker,
                                                  std::string hostPath);
};

}  // namespace orvell::browser
