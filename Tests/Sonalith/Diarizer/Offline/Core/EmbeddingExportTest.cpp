/*
 * Checks exportEmbeddings, which writes timed embeddings and their cluster labels to a path as one
 * compact JSON array and logs the count. Each case writes into the fixture's temporary folder. The
 * fixture's logger shares the OfflineDiarizer name that LogRecorder listens to. Cases cover the
 * field layout, an empty list, a non-finite value that must leave the earlier file in place, and a
 * parent folder that does not exist.
 */
#include "Sonalith/Diarizer/Offline/Core/EmbeddingExport.hpp"

#include "Sonalith/Diarizer/Core/DiarizationCodingError.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Every field except the chunk index and the embedding gets a fixed value, so the fields can be
// checked key by key.
TimedEmbedding embedding(int64_t chunk, std::vector<float> values) {
    TimedEmbedding value;
    value.chunkIndex = chunk;
    value.speakerIndex = 2;
    value.startFrame = 3;
    value.endFrame = 9;
    value.startTime = 1.5;
    value.endTime = 2.25;
    value.frameWeights = {1.0f};
    value.embedding256 = std::move(values);
    value.rho128 = {0.125, -2.0};
    return value;
}

class EmbeddingExport : public ::testing::Test {
protected:
    std::string path() const { return (folder.path() / "embeddings.json").string(); }

    testsupport::TemporaryDirectory folder;
    AppLogger logger{"OfflineDiarizer"};
};

TEST_F(EmbeddingExport, writesOneObjectPerEmbeddingFoundByKey) {
    testing::LogRecorder log("OfflineDiarizer");
    // Clusters are matched by position: {4} labels only the first embedding.
    exportEmbeddings({embedding(0, {0.1f, 1.0f}), embedding(1, {-3.5f})}, {4}, path(), logger);
    const auto json = nlohmann::json::parse(readFile(path()));
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0]["chunkIndex"], 0);
    EXPECT_EQ(json[0]["speakerIndex"], 2);
    EXPECT_EQ(json[0]["startFrame"], 3);
    EXPECT_EQ(json[0]["endFrame"], 9);
    EXPECT_EQ(json[0]["startTime"], 1.5);
    EXPECT_EQ(json[0]["endTime"], 2.25);
    EXPECT_EQ(json[0]["rho128"], nlohmann::json({0.125, -2.0}));
    EXPECT_EQ(json[0]["cluster"], 4);
    EXPECT_EQ(json[1]["cluster"], -1);  // no assignment at this position
    // frameWeights is set on the input but must not be written.
    EXPECT_FALSE(json[0].contains("frameWeights"));
    // Floats as their own shortest text, compact output.
    EXPECT_NE(readFile(path()).find("\"embedding256\":[0.1,1.0]"), std::string::npos);
    EXPECT_EQ(readFile(path()).find('\n'), std::string::npos);
    EXPECT_THAT(log.lines(), ElementsAre("INFO Exported 2 embeddings to " + path()));
}

TEST_F(EmbeddingExport, nothingToExportWritesAnEmptyArray) {
    // The old content is longer than "[]", which proves the file is replaced rather than partly
    // overwritten.
    std::ofstream(path()) << "old content that is longer";
    exportEmbeddings({}, {}, path(), logger);
    EXPECT_EQ(readFile(path()), "[]");
}

TEST_F(EmbeddingExport, aNonFiniteValueLeavesTheEarlierFile) {
    std::ofstream(path()) << "earlier";
    // The error path names the second embedding's second value, and the earlier file must stay as
    // it was.
    EXPECT_THAT([&] { exportEmbeddings({embedding(0, {1.0f}), embedding(1, {1.0f, NAN})}, {}, path(), logger); },
                ThrowsMessage<DiarizationCodingError>(
                    StrEq("cannot write ExportPayload: \"[1].embedding256[1]\" is not a finite number")));
    EXPECT_EQ(readFile(path()), "earlier");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);  // no temporary left
}

TEST_F(EmbeddingExport, aMissingFolderIsNotCreated) {
    const std::string inMissing = (folder.path() / "missing" / "out.json").string();
    // The parent folder is not created, so opening the file fails with filesystem_error.
    EXPECT_THROW(exportEmbeddings({embedding(0, {1.0f})}, {0}, inMissing, logger), std::filesystem::filesystem_error);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "missing"));
}

}  // namespace
}  // namespace sonalith
