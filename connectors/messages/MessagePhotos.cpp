// view_message_photos: the photos and videos of messages an app may see, as JPEG images.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "connectors/messages/AttachmentImage.hpp"
#include "connectors/messages/MessagesConnector.hpp"
#include "kit/protocol/connector/ConnectorError.hpp"

namespace orvell::messages {

namespace {

constexpr const char* kNotFound = "Not found among the messages this app may see.";
constexpr const char* kNotAPhoto = "It isn't a photo or video.";
constexpr const char* kNotOnThisMac = "It's only in iCloud, not on this Mac yet.";

// A shown attachment with the message that carries it.
struct ShownAttachment {
    AttachmentRow attachment;
    std::string messageId;
    std::string chatId;
};

}  // namespace

// Works in three steps: check the arguments, find in one database read which attachments the
// policy shows, then open and convert the files. Each distinct id ends in either photos or
// skipped, in the order first asked for, unless an error other than AttachmentImageError ends the
// whole call.
ViewMessagePhotosResult MessagesConnector::viewMessagePhotos(
    const EffectivePolicy& policy, const ViewMessagePhotosArguments& arguments) {
    if (!policy.canRead()) {
        throw ConnectorError::hiddenByRules("This app may not read Messages.");
    }
    std::vector<std::string> ids;
    // Repeats are dropped but the order is kept: a, b, a becomes a, b. The count limit below
    // therefore applies to distinct ids.
    std::set<std::string> seen;
    for (const auto& id : arguments.attachmentIds) {
        if (seen.insert(id).second) {
            ids.push_back(id);
        }
    }
    if (ids.empty()) {
        throw ConnectorError::invalidArgument("Name at least one attachmentId.");
    }
    if (static_cast<std::int64_t>(ids.size()) > ViewMessagePhotosArguments::maximumCount) {
        throw ConnectorError::invalidArgument(
            "Ask for at most " + std::to_string(ViewMessagePhotosArguments::maximumCount) +
            " photos at once.");
    }
    // Taken once, so all messages of the call are measured against the same moment.
    const auto windowStart = policy.windowStartMilliseconds(clock_->now());

    const std::map<std::string, ShownAttachment> shown =
        database_->read([&](MessagesReader& reader) {
            const ChatIndex index = chatIndex(reader);
            const std::vector<AttachmentWithMessage> attachments = reader.attachments(ids);
            // A set, because several attachments may hang on one message, which then needs
            // fetching only once.
            std::set<std::string> messageIds;
            for (const auto& found : attachments) {
                messageIds.insert(found.messageGUID);
            }
            // A message in two chats has a row for each.
            std::multimap<std::string, MessageRow> messages;
            for (auto& row :
                 reader.messages(std::vector<std::string>(messageIds.begin(), messageIds.end()))) {
                // The key is copied out first because the row that holds it is moved into the map.
                std::string guid = row.guid;
                messages.emplace(std::move(guid), std::move(row));
            }
            std::map<std::string, ShownAttachment> result;
            for (const auto& found : attachments) {
                // Without a guid an attachment can't be matched to a requested id. One already in
                // the result keeps the first chat that was found for it.
                if (!found.attachment.guid || result.count(*found.attachment.guid) != 0) {
                    continue;
                }
                const auto [first, last] = messages.equal_range(found.messageGUID);
                for (auto message = first; message != last; ++message) {
                    const MessageRow& row = message->second;
                    // The chat decides what the policy allows, so a row without one can't be
                    // shown.
                    if (!row.chatRowID) {
                        continue;
                    }
                    const auto chatId = index.idByRowID.find(*row.chatRowID);
                    // All three must hold: the chat is in the index, the policy may see that chat,
                    // and the message itself is shown under the window and policy. Failing one
                    // only moves on to the message's row in another chat, so an attachment hidden
                    // in one chat can still be shown through a second.
                    if (chatId == index.idByRowID.end() ||
                        !policy.canSee(
                            chatFacts(chatId->second, index.chatsById.at(chatId->second))) ||
                        !isShown(row, windowStart, policy)) {
                        continue;
                    }
                    result.emplace(*found.attachment.guid,
                                   ShownAttachment{found.attachment, row.guid, chatId->second});
                    // One visible chat is enough, and its id is the one reported.
                    break;
                }
            }
            return result;
        });

    // The read has ended: the slow work starts only now.
    const AttachmentFiles files = database_->attachmentFiles();
    ViewMessagePhotosResult result;
    for (const auto& id : ids) {
        const auto found = shown.find(id);
        // An id that doesn't exist and one the rules hide get the same answer, so the app can't
        // tell from it that a hidden attachment exists.
        if (found == shown.end()) {
            result.skipped.push_back(SkippedMessagePhoto{id, kNotFound});
            continue;
        }
        const MessageAttachment attachment = messageAttachment(found->second.attachment);
        if (attachment.kind != AttachmentKind::image && attachment.kind != AttachmentKind::video) {
            result.skipped.push_back(SkippedMessagePhoto{id, kNotAPhoto});
            continue;
        }
        const std::optional<std::string>& stored = found->second.attachment.filename;
        // Stays empty both when no filename is stored and when the file can't be opened; either
        // way the id is skipped with the same reason.
        std::optional<AttachmentFile> file;
        if (stored) {
            file = files.open(*stored);
        }
        if (!file) {
            result.skipped.push_back(SkippedMessagePhoto{id, kNotOnThisMac});
            continue;
        }
        // One picture that can't be converted is skipped with its reason and the rest go on. The
        // photo joins the result only as the last step, so a failed one leaves nothing half
        // filled.
        try {
            MessagePhoto photo;
            photo.image = AttachmentImage::jpeg(*file, attachment.kind, attachmentImageLimits_);
            photo.attachmentId = id;
            photo.messageId = found->second.messageId;
            photo.chatId = found->second.chatId;
            photo.name = attachment.name;
            photo.kind = attachment.kind;
            result.photos.push_back(std::move(photo));
        } catch (const AttachmentImageError& error) {
            result.skipped.push_back(SkippedMessagePhoto{id, error.what()});
        }
    }
    return result;
}

}  // namespace orvell::messages
