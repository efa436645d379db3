/*
 * Combines columns of a row: style with participants to tell a group, archived body with plain
 * text for the current text.
 */
#include "connectors/messages/MessagesRows.hpp"

#include "connectors/messages/AttributedBodyDecoder.hpp"

namespace orvell::messages {

bool ChatRow::isGroup() const {
    if (style) {
        return *style == 43;
    }
    return participantHandles.size() > 1;
}

std::optional<std::string> MessageRow::currentText() const {
    return AttributedBodyDecoder::messageText(attributedBody, text);
}

}  // namespace orvell::messages
