// Decodes arbitrary bytes as each record that crosses between the application and an agent.
// Decoding must fail with JsonReadError only, and a record that reads must encode to bytes that
// decode to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/FuzzChecks.hpp"
#include "kit/protocol/connector/ConnectorManifest.hpp"
#include "kit/protocol/frames/CallFrame.hpp"
#include "kit/protocol/frames/ConnectorPoliciesFrame.hpp"
#include "kit/protocol/frames/EventFrame.hpp"
#include "kit/protocol/frames/ResultFrame.hpp"
#include "kit/protocol/xpc/AppleAccountRequest.hpp"
#include "kit/protocol/xpc/ConnectorLocalStatus.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "kit/protocol/xpc/DiagnosticCheck.hpp"
#include "kit/protocol/xpc/SendApprovalRequest.hpp"
#include "kit/protocol/xpc/SentMessageRecord.hpp"
#include "kit/protocol/xpc/SharedFolderReply.hpp"
#include "kit/protocol/xpc/SharedFolderRequest.hpp"

namespace {

// T appears only in the lambdas, not in the parameters, so each call must name the record type.
// Both directions go through ConnectorPayload, so the check covers its encoding and decoding
// together rather than a record's fields alone.
template <class T>
void check(std::string_view data) {
    orvell::fuzzing::expectWrittenReadsBack(
        data, [](std::string_view bytes) { return orvell::ConnectorPayload::decode<T>(bytes); },
        [](const T& record) { return orvell::ConnectorPayload::encode(record); });
}

}  // namespace

// Every input is tried as each record type in turn, so one corpus serves them all and bytes that
// one type refuses may still read as another.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = orvell::fuzzing::inputText(data, size);
    check<orvell::CallFrame>(text);
    check<orvell::ResultFrame>(text);
    check<orvell::EventFrame>(text);
    // The frame is a template; JSONValue stands as its policies type here, so the check is not
    // tied to one connector's own policies type.
    check<orvell::ConnectorPoliciesFrame<orvell::JSONValue>>(text);
    check<orvell::ConnectorManifest>(text);
    // Here the record is a list, so an array at the top level is covered too.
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
