/*
 * Classifies tools by effect on a page; navigate and closeTab give false.
 */
#include "kit/schemas/BrowserSchema.hpp"

namespace orvell {

bool isAction(BrowserTool tool) {
    return tool == BrowserTool::click || tool == BrowserTool::typeText;
}

}  // namespace orvell
