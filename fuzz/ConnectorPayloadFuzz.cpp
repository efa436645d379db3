// Decodes arbitrary bytes as each record that crosses between the application and an agent.
// Decoding must fail with JsonReadError only, and a record that reads must encode to bytes that
// decode to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "kit/protocol/AppleAccountRequest.hpp"
#include "kit/protocol/CallFrame.hpp"
#include "kit/protocol/ConnectorLocalStatus.hpp"
#include "kit/protocol/ConnectorManifest.hpp"
#include "kit/protocol/ConnectorPayload.hpp"
#include "kit/protocol/ConnectorPoliciesFrame.hpp"
#include "kit/protocol/DiagnosticCheck.hpp"
#include "kit/protocol/EventFrame.hpp"
#include "kit/protocol/ResultFrame.hpp"
#include "kit/protocol/SendApprovalRequest.hpp"
#include "kit/protocol/SentMessageRecord.hpp"
#include "kit/protocol/SharedFolderReply.hpp"
#include "kit/protocol/SharedFolderRequest.hpp"

namespace {

template <class T>
void check(std::string_view data) {
    std::optional<T> record;
    try {
        record = orvell::ConnectorPayload::decode<T>(data);
    } catch (const orvell::JsonReadError&) {
        return;
    }
    const std::string encoded = orvell::ConnectorPayload::encode(*record);
    if (!(orvell::ConnectorPayload::decode<T>(encoded) == *record)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check<orvell::CallFrame>(text);
    check<orvell::ResultFrame>(text);
    check<orvell::EventFrame>(text);
    check<orvell::ConnectorPoliciesFrame<orvell::JSONValue>>(text);
    check<orvell::ConnectorManifest>(text);
    check<std::vector<orvell::DiagnosticCheck>>(text);
    check<orvell::ConnectorLocalStatus>(text);
    check<orvell::SentMessageRecord>(text);
    check<orvell::SendApprovalRequest>(text);
    check<orvell::SharedFolderRequest>(text);
    check<orvell::SharedFolderReply>(text);
    check<orvell::AppleAccountRequest>(text);
    check<orvell::AppleAccountReply>(text);
    return 0;
}
