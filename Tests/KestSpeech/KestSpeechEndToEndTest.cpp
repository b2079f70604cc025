// The whole dictation road on the real binary: a tiny generated Parakeet v3 set is served by a
// local HTTPS registry under the hub path the service accepts, "prepare" downloads and loads
// it, and "transcribe" turns a synthetic clip into its known text.
#include "ProgramRunner.hpp"

#include "Sonalith/Repo.hpp"
#include "Support/Base64Text.hpp"
#include "Support/LocalRegistry.hpp"
#include "Support/ParakeetModelSet.hpp"
#include "Support/TestFiles.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <functional>

namespace {

namespace fs = std::filesystem;
using sonalith::testsupport::folderContent;
using kest::testing::LineSession;
using sonalith::testsupport::LocalRegistry;
using sonalith::testsupport::ParakeetSetVersion;
using sonalith::testsupport::readFile;

const std::string hubPath = "/api/local-models/hub";
using kest::testing::serviceErrorText;
// Frames: silence, "▁hel", "lo", silence, "▁world"; then silence to the clip's end.
const std::vector<int> helloWorldCodes = {0, 100, 101, 0, 102};

// The clip as the desktop application sends it: 16-bit little-endian PCM in Base64.
std::string pcmOf(const std::vector<float>& samples) {
    std::string bytes;
    for (const float sample : samples) {
        const auto value = static_cast<int16_t>(std::lround(sample * 32768.0f));
        bytes.push_back(static_cast<char>(value & 0xFF));
        bytes.push_back(static_cast<char>((value >> 8) & 0xFF));
    }
    return sonalith::testsupport::base64Encode(bytes);
}

std::string request(int id, const std::string& method, const std::string& extra = "") {
    return "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"" + extra + "}";
}

// The request member naming the registry at `base`.
std::string endpointAt(const std::string& base) { return ",\"modelEndpoint\":\"" + base + hubPath + "\""; }

// A loopback port nothing listens on: bound, then closed.
int closedPort() {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "no loopback port";
    }
    ::close(descriptor);
    return ntohs(address.sin_port);
}

class KestSpeechEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path generated = home / "generated";
        sonalith::testsupport::writeParakeetSet(generated, ParakeetSetVersion::v3);
        registry.setMountPath(hubPath);
        const std::string repo = sonalith::Repo(sonalith::Repo::parakeetV3).remotePath();
        for (const auto& entry : fs::recursive_directory_iterator(generated)) {
            if (!entry.is_regular_file()) continue;
            registry.addFile(repo, fs::relative(entry.path(), generated).generic_string(), readFile(entry.path()));
        }
    }
    std::map<std::string, std::string> environment() const {
        return {{"XDG_DATA_HOME", (home / "data").string()},
                {"HOME", home.string()},
                {"SONALITH_EXTRA_CA_FILE", registry.caFile().string()}};
    }

    std::string endpoint() const { return endpointAt(registry.baseUrl()); }
    fs::path installedFolder() const {
        return home / "data" / "Sonalith" / "Models" / sonalith::Repo(sonalith::Repo::parakeetV3).folderName();
    }
    const std::string repo = sonalith::Repo(sonalith::Repo::parakeetV3).remotePath();

    sonalith::testsupport::TemporaryDirectory folder;
    const fs::path& home = folder.path();
    LocalRegistry registry;
};

TEST_F(KestSpeechEndToEndTest, preparesFromTheRegistryThenWarmsAndTranscribes) {
    const std::string clip = ",\"pcm\":\"" + pcmOf(sonalith::testsupport::parakeetClip(helloWorldCodes, 16000)) + "\"";
    registry.setPageSize(3);  // the listing spans pages, whose links must stay under the hub path
    LineSession service(KESTSPEECH_BINARY, environment());
    EXPECT_EQ(service.exchange(request(1, "status")), R"({"id":1,"installed":false})");
    EXPECT_EQ(service.exchange(request(2, "transcribe", clip)), "{\"id\":2,\"error\":\"" + serviceErrorText + "\"}");
    EXPECT_EQ(registry.requestCount(), 0u) << "nothing but prepare may reach the network";

    EXPECT_EQ(service.exchange(request(3, "prepare", endpoint())), R"({"id":3,"installed":true})");
    EXPECT_GT(registry.requestCount(), 0u);
    EXPECT_EQ(service.exchange(request(4, "status")), R"({"id":4,"installed":true})");
    EXPECT_EQ(service.exchange(request(5, "warm")), R"({"id":5,"installed":true})");
    EXPECT_EQ(service.exchange(request(6, "transcribe", clip)), R"({"id":6,"installed":true,"text":"hello world"})");
    // Speech up to the last frame: "▁world" is read by the decoder's finish, once.
    const std::string endingInSpeech =
        ",\"pcm\":\"" +
        pcmOf(sonalith::testsupport::parakeetClip(helloWorldCodes, static_cast<int64_t>(helloWorldCodes.size()) * 1280)) + "\"";
    EXPECT_EQ(service.exchange(request(7, "transcribe", endingInSpeech)),
              R"({"id":7,"installed":true,"text":"hello world"})");
    EXPECT_EQ(service.finish(), 0);
}

TEST_F(KestSpeechEndToEndTest, aFreshServiceLoadsTheInstalledSetWithoutTheNetwork) {
    {
        LineSession first(KESTSPEECH_BINARY, environment());
        ASSERT_EQ(first.exchange(request(1, "prepare", endpoint())), R"({"id":1,"installed":true})");
    }
    registry.clearRequests();
    const std::string clip = ",\"pcm\":\"" + pcmOf(sonalith::testsupport::parakeetClip(helloWorldCodes, 16000)) + "\"";
    LineSession second(KESTSPEECH_BINARY, environment());
    EXPECT_EQ(second.exchange(request(1, "transcribe", clip)), R"({"id":1,"installed":true,"text":"hello world"})");
    EXPECT_EQ(second.exchange(request(2, "prepare", endpoint())), R"({"id":2,"installed":true})");
    EXPECT_EQ(registry.requestCount(), 0u) << "a complete set is never fetched again";

    // Model files removed after a warm: the kept recogniser no longer counts.
    fs::remove_all(home / "data" / "Sonalith" / "Models" / sonalith::Repo(sonalith::Repo::parakeetV3).folderName() /
                   "Decoder.mlmodelc");
    EXPECT_EQ(second.exchange(request(3, "warm")), "{\"id\":3,\"error\":\"" + serviceErrorText + "\"}");
    EXPECT_EQ(second.exchange(request(4, "transcribe", clip)), "{\"id\":4,\"error\":\"" + serviceErrorText + "\"}");
    EXPECT_EQ(second.exchange(request(5, "status")), R"({"id":5,"installed":false})");
    EXPECT_EQ(second.finish(), 0);
}

TEST_F(KestSpeechEndToEndTest, aFailedPrepareKeepsTheEarlierRecognizerAnswering) {
    const fs::path installed =
        home / "data" / "Sonalith" / "Models" / sonalith::Repo(sonalith::Repo::parakeetV3).folderName();
    const std::string clip = ",\"pcm\":\"" + pcmOf(sonalith::testsupport::parakeetClip(helloWorldCodes, 16000)) + "\"";
    LineSession service(KESTSPEECH_BINARY, environment());
    ASSERT_EQ(service.exchange(request(1, "prepare", endpoint())), R"({"id":1,"installed":true})");

    // With the vocabulary gone the set is incomplete, and the registry now refuses every file.
    const std::string vocabulary = readFile(installed / "parakeet_vocab.json");
    fs::remove(installed / "parakeet_vocab.json");
    registry.failEveryRequest(404);
    EXPECT_EQ(service.exchange(request(2, "prepare", endpoint())), "{\"id\":2,\"error\":\"" + serviceErrorText + "\"}");

    sonalith::testsupport::writeFile(installed / "parakeet_vocab.json", vocabulary);
    EXPECT_EQ(service.exchange(request(3, "transcribe", clip)), R"({"id":3,"installed":true,"text":"hello world"})");
    EXPECT_EQ(service.finish(), 0);
}

// An installed set whose encoder still loads but hears nothing, and whose decoder no longer
// loads: prepare's load replaces the set half way, and the service then holds the new set, all
// of it, as a service started afresh on that disk would.
TEST_F(KestSpeechEndToEndTest, aSetReplacedDuringPrepareIsHeldWhole) {
    sonalith::testsupport::writeParakeetSet(installedFolder(), ParakeetSetVersion::v3);
    sonalith::testsupport::zeroEncoderAndBreakDecoder(installedFolder());
    const std::string clip = ",\"pcm\":\"" + pcmOf(sonalith::testsupport::parakeetClip(helloWorldCodes, 16000)) + "\"";
    LineSession service(KESTSPEECH_BINARY, environment());
    EXPECT_EQ(service.exchange(request(1, "status")), R"({"id":1,"installed":true})");
    EXPECT_EQ(service.exchange(request(2, "prepare", endpoint())), R"({"id":2,"installed":true})");
    EXPECT_EQ(service.exchange(request(3, "transcribe", clip)), R"({"id":3,"installed":true,"text":"hello world"})");
    EXPECT_EQ(service.finish(), 0);
}

// What stands at the replacement's place without being the replacement's own is never taken as
// the set nor removed: prepare refuses, the damaged set and that folder stay, and once the user
// moves it away the set is replaced with the user's own files in it.
TEST_F(KestSpeechEndToEndTest, aFolderTheUserMadeAtTheReplacementsPlaceIsNeverTaken) {
    sonalith::testsupport::writeParakeetSet(installedFolder(), ParakeetSetVersion::v3);
    sonalith::testsupport::zeroEncoderAndBreakDecoder(installedFolder());
    sonalith::testsupport::writeFile(installedFolder() / "Decoder.mlmodelc" / "my-notes.txt", "the user's");
    const fs::path usersFolder = installedFolder().string() + ".replacement";
    fs::copy(installedFolder(), usersFolder, fs::copy_options::recursive);
    const auto setBefore = folderContent(installedFolder());
    const auto usersBefore = folderContent(usersFolder);
    const std::string clip = ",\"pcm\":\"" + pcmOf(sonalith::testsupport::parakeetClip(helloWorldCodes, 16000)) + "\"";

    LineSession service(KESTSPEECH_BINARY, environment());
    EXPECT_EQ(service.exchange(request(1, "prepare", endpoint())), "{\"id\":1,\"error\":\"" + serviceErrorText + "\"}");
    EXPECT_EQ(folderContent(installedFolder()), setBefore);
    EXPECT_EQ(folderContent(usersFolder), usersBefore);

    fs::remove_all(usersFolder);
    EXPECT_EQ(service.exchange(request(2, "prepare", endpoint())), R"({"id":2,"installed":true})");
    EXPECT_EQ(service.exchange(request(3, "transcribe", clip)), R"({"id":3,"installed":true,"text":"hello world"})");
    EXPECT_EQ(service.finish(), 0);
    EXPECT_EQ(readFile(installedFolder() / "Decoder.mlmodelc" / "my-notes.txt"), "the user's");
    EXPECT_FALSE(fs::exists(usersFolder));
}

// A prepare that fails never takes the user's set: a damaged set stays when the registry cannot
// be reached or refuses, and a whole set whose load fails stays and is not fetched again.
struct KeptSetCase {
    const char* name;
    std::function<std::string(LocalRegistry&, const std::string& repo, const std::string& damagedFile,
                              const std::string& damagedContent)>
        arrange;  // gives the prepare's endpoint
};

class KestSpeechKeptSetTest : public KestSpeechEndToEndTest, public ::testing::WithParamInterface<KeptSetCase> {};

TEST_P(KestSpeechKeptSetTest, aFailedPrepareKeepsTheSetAndItsStatus) {
    const std::string damagedFile = "Decoder.mlmodelc/model.mil";
    sonalith::testsupport::writeParakeetSet(installedFolder(), ParakeetSetVersion::v3);
    const std::string damaged = readFile(installedFolder() / damagedFile).substr(0, 40);
    sonalith::testsupport::writeFile(installedFolder() / damagedFile, damaged);
    const auto before = folderContent(installedFolder());
    const std::string modelEndpoint = GetParam().arrange(registry, repo, damagedFile, damaged);

    LineSession service(KESTSPEECH_BINARY, environment());
    EXPECT_EQ(service.exchange(request(1, "status")), R"({"id":1,"installed":true})");
    EXPECT_EQ(service.exchange(request(2, "prepare", modelEndpoint)), "{\"id\":2,\"error\":\"" + serviceErrorText + "\"}");
    EXPECT_EQ(service.exchange(request(3, "status")), R"({"id":3,"installed":true})");
    EXPECT_EQ(service.finish(), 0);
    EXPECT_EQ(folderContent(installedFolder()), before);
    EXPECT_EQ(registry.fileRequestCount(repo), 0u) << "nothing is fetched again";
}

INSTANTIATE_TEST_SUITE_P(
    Prepares, KestSpeechKeptSetTest,
    ::testing::Values(
        KeptSetCase{"registryUnreachable",
                    [](LocalRegistry&, const std::string&, const std::string&, const std::string&) {
                        return endpointAt("https://127.0.0.1:" + std::to_string(closedPort()));
                    }},
        KeptSetCase{"registryAnswers404",
                    [](LocalRegistry& registry, const std::string&, const std::string&, const std::string&) {
                        registry.failEveryRequest(404);
                        return endpointAt(registry.baseUrl());
                    }},
        KeptSetCase{"registryServesTheSameSet",
                    [](LocalRegistry& registry, const std::string& repo, const std::string& file,
                       const std::string& content) {
                        registry.replaceContent(repo, file, content);
                        return endpointAt(registry.baseUrl());
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// A listing that calls a model file empty is refused: the set stays incomplete, so status says
// so and the next prepare fetches it, instead of a set that counts as installed and never loads.
TEST_F(KestSpeechEndToEndTest, aModelFileListedAsEmptyIsRefused) {
    const std::string file = "Decoder.mlmodelc/model.mil";
    const std::string content = readFile(home / "generated" / file);
    registry.addFile(repo, file, content, {.listedSize = 0});
    LineSession service(KESTSPEECH_BINARY, environment());
    EXPECT_EQ(service.exchange(request(1, "prepare", endpoint())), "{\"id\":1,\"error\":\"" + serviceErrorText + "\"}");
    EXPECT_EQ(service.exchange(request(2, "status")), R"({"id":2,"installed":false})");
    EXPECT_FALSE(fs::exists(installedFolder() / "Decoder.mlmodelc"));

    registry.addFile(repo, file, content);
    EXPECT_EQ(service.exchange(request(3, "prepare", endpoint())), R"({"id":3,"installed":true})");
    EXPECT_EQ(service.exchange(request(4, "status")), R"({"id":4,"installed":true})");
    EXPECT_EQ(service.finish(), 0);
}

// A data folder whose name holds another version's name does not change which set the service
// checks: status, prepare and transcribe agree.
TEST_F(KestSpeechEndToEndTest, statusAndPrepareAgreeUnderAFolderNamedForAnotherVersion) {
    auto variables = environment();
    variables["XDG_DATA_HOME"] = (home / "parakeet-tdt-ctc-110m-data").string();
    const std::string clip = ",\"pcm\":\"" + pcmOf(sonalith::testsupport::parakeetClip(helloWorldCodes, 16000)) + "\"";
    LineSession service(KESTSPEECH_BINARY, variables);
    EXPECT_EQ(service.exchange(request(1, "status")), R"({"id":1,"installed":false})");
    EXPECT_EQ(service.exchange(request(2, "prepare", endpoint())), R"({"id":2,"installed":true})");
    EXPECT_EQ(service.exchange(request(3, "status")), R"({"id":3,"installed":true})");
    EXPECT_EQ(service.exchange(request(4, "transcribe", clip)), R"({"id":4,"installed":true,"text":"hello world"})");
    EXPECT_EQ(service.finish(), 0);
}

}  // namespace
