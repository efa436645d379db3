// Waiting for the contents of a file that is only in the cloud.

#include "connectors/files/FilesConnector.hpp"

namespace orvell::files {

bool FilesConnector::isDownloaded(const std::filesystem::path& url) const {
    return cloudItems_->isDownloaded(url).value_or(false);
}

void FilesConnector::waitForDownload(const std::filesystem::path& url,
                                     const FilesScope::Item& item) {
    if (item.downloaded) {
        return;
    }
    try {
        cloudItems_->startDownloading(url);
    } catch (...) {
        // The fetch may still happen; the wait below decides.
    }
    const auto deadline = now_() + downloadWait;
    while (now_() < deadline) {
        sleep_(downloadPoll);
        if (cloudItems_->isDownloaded(url).value_or(false)) {
            return;
        }
    }
    throw ConnectorError::notDownloaded();
}

}  // namespace orvell::files
