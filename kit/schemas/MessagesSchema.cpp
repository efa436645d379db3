/*
 * Separates sending tools from reading ones, and hashes a reaction from both fields its equality
 * compares, so equal reactions hash alike.
 */
#include "kit/schemas/MessagesSchema.hpp"

namespace orvell {

bool isWrite(MessagesTool tool) {
    switch (tool) {
        case MessagesTool::sendMessage:
        case MessagesTool::startChat:
            return true;
        case MessagesTool::listChats:
        case MessagesTool::readChat:
        case MessagesTool::searchMessages:
        case MessagesTool::readMessages:
        case MessagesTool::viewMessagePhotos:
            return false;
    }
    return false;
}

}  // namespace orvell

std::size_t std::hash<orvell::MessageReaction>::operator()(
    const orvell::MessageReaction& reaction) const noexcept {
    const std::size_t a = std::hash<std::string>{}(reaction.from);
    const std::size_t b = std::hash<std::string>{}(reaction.kind);
    // Shifting a makes the order matter: a plain a ^ b would give 0 whenever both texts are equal.
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}
