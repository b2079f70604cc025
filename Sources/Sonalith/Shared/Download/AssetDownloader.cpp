/*
 * Downloads one asset with a single GET and stores it in one of two ways. A data writer receives
 * the whole body, or the body goes to a randomly named sibling temporary file that a mover then
 * puts at the destination. Both the cached download and the plain fetch go through one request
 * helper. It checks the offline switch first and turns any status outside 200-299 into an Error.
 */
#include "Sonalith/Shared/Download/AssetDownloader.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/Base/PrintableText.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/Download/HFClient.hpp"

#include <random>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

fs::path siblingTemporary(const fs::path& destination) {
    std::random_device device;
    // The random suffix keeps two downloads of the same destination from sharing a temporary file.
    // Placing it beside the destination keeps the move within one folder.
    return destination.string() + "." + std::to_string(device()) + ".tmp";
}

void writeBody(const std::string& body, const fs::path& destination) { writeAtomically(destination, body); }

net::HttpResponse get(const std::string& url, const std::string& description, const net::HttpSession& session,
                      const std::stop_token& stop) {
    // Checked before any request is built, so nothing is sent while offline.
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
    net::HttpRequest request;
    request.url = url;
    net::HttpResponse response = session.send(request, stop);
    if (response.statusCode < 200 || response.statusCode > 299) {
        throw AssetDownloader::Error::invalidResponse(description, response.statusCode);
    }
    return response;
}

}  // namespace

AssetDownloader::Error::Error(std::string description, long statusCode, const std::string& message)
    : SonalithError(message), description(std::move(description)), statusCode(statusCode) {}

AssetDownloader::Error AssetDownloader::Error::invalidResponse(std::string description, long statusCode) {
    const std::string message =
        "Unexpected response (status " + std::to_string(statusCode) + ") while downloading " + printableText(description);
    return Error(std::move(description), statusCode, message);
}

AssetDownloader::DataWriter AssetDownloader::defaultDataWriter() { return writeBody; }

AssetDownloader::FileMover AssetDownloader::defaultFileMover() { return placeFinishedFile; }

fs::path AssetDownloader::ensure(const Descriptor& descriptor, const net::HttpSession& session,
                                 const AppLogger& logger, std::stop_token stop) {
    const fs::path& destination = descriptor.destinationURL;
    std::error_code error;
    // An error while checking for the file counts as absent, so the asset is fetched again.
    if (descriptor.skipIfExists && fs::exists(destination, error)) return destination;
    // Creating the parent folder throws on failure, before any network traffic.
    fs::create_directories(destination.parent_path());
    logger.info("Downloading " + printableText(descriptor.description) + "\u2026");
    net::HttpResponse response = get(descriptor.remoteURL, descriptor.description, session, stop);
    if (descriptor.transferMode.kind == TransferMode::Kind::data) {
        // A mode built without a writer or mover falls back to the defaults.
        const auto& writer = descriptor.transferMode.writer ? descriptor.transferMode.writer : defaultDataWriter();
        writer(response.body, destination);
    } else {
        const fs::path temporary = siblingTemporary(destination);
        writeAtomically(temporary, response.body);
        const auto& mover = descriptor.transferMode.mover ? descriptor.transferMode.mover : defaultFileMover();
        try {
            mover(temporary, destination);
        } catch (...) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw;
        }
    }
    logger.info("Cached " + printableText(descriptor.description) + " at " + printableText(destination.string()));
    return destination;
}

std::string AssetDownloader::fetchData(const std::string& url, const std::string& description,
                                       const net::HttpSession& session, const AppLogger& logger, std::stop_token stop) {
    logger.debug("Fetching " + printableText(description) + " from " + printableText(url));
    return get(url, description, session, stop).body;
}

}  // namespace sonalith
