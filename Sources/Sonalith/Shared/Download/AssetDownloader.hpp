#pragma once

#include "Platform/Net/HttpSession.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Platform/Base/SonalithError.hpp"

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

namespace sonalith {

// Fetches one stand-alone asset (such as a pronunciation lexicon) from a known URL into a
// known place: one plain GET, no resume, no retry, no size check. Like every other fetch it
// refuses to run while the offline switch is on. Stateless; assets may be fetched at once.
class AssetDownloader {
public:
    class Error : public SonalithError {
    public:
        // "Unexpected response (status " + statusCode + ") while downloading " + description, made
        // printable (the field keeps it as given)
        static Error invalidResponse(std::string description, long statusCode);
        std::string description;
        long statusCode;

    private:
        Error(std::string description, long statusCode, const std::string& message);
    };

    // (body, destination): stores a fetched body; may throw.
    using DataWriter = std::function<void(const std::string& body, const std::filesystem::path& destination)>;
    // (temporary file, destination): moves a fetched file into place; may throw.
    using FileMover = std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& destination)>;

    struct TransferMode {
        enum class Kind { data, file };
        Kind kind = Kind::data;
        DataWriter writer;  // for data
        FileMover mover;    // for file

        static TransferMode data(DataWriter writer) { return {Kind::data, std::move(writer), {}}; }
        static TransferMode file(FileMover mover) { return {Kind::file, {}, std::move(mover)}; }
    };

    struct Descriptor {
        std::string description;              // the asset's name in logs and errors
        std::string remoteURL;
        std::filesystem::path destinationURL;
        bool skipIfExists = true;             // an existing local file stays and nothing is fetched
        TransferMode transferMode;
    };

    // Writes the body with writeAtomically (a flushed temporary file and a rename).
    static DataWriter defaultDataWriter();
    // Moves the temporary file into place with placeFinishedFile: a regular file there is
    // replaced, a symbolic link, folder or special file is refused.
    static FileMover defaultFileMover();

    // Returns the destination. Throws DownloadError::networkDisabled while offline, Error for
    // a status outside 200-299, the session's NetError, or the writer's or mover's error; a
    // failed transfer leaves the destination as it was.
    static std::filesystem::path ensure(const Descriptor& descriptor, const net::HttpSession& session,
                                        const AppLogger& logger, std::stop_token stop = {});
    static std::string fetchData(const std::string& url, const std::string& description,
                                 const net::HttpSession& session, const AppLogger& logger, std::stop_token stop = {});
};

}  // namespace sonalith
