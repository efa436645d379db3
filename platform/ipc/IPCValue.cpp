/*
 * Matches a value's kind against the one an interface declares.
 */
#include "platform/ipc/IPCValue.hpp"

namespace orvell {

bool IPCValue::fits(XPCValueKind kind) const {
    switch (kind) {
        case XPCValueKind::data:
            return kind_ == Kind::data;
        case XPCValueKind::text:
            return kind_ == Kind::text;
        case XPCValueKind::optionalText:
            return kind_ == Kind::text || kind_ == Kind::absentText;
        case XPCValueKind::boolean:
            return kind_ == Kind::boolean;
    }
    // A kind without a case above fits nothing, so an unexpected number is refused.
    return false;
}

}  // namespace orvell
