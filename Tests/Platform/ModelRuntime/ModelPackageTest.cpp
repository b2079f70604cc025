/*
 * Tests for reading model spec bytes and for compiling a model package into a bundle with
 * compileModel. Spec bytes are built field by field with the Proto helper, and packages come from
 * writePackage around scaleModelSpec. The package tests check that compiled bundles load and run.
 * They also check that refused packages leave no new bundle, with manifest paths, links and
 * nesting limited to the package, oversized immediates refused before expansion, and a cut-short
 * write kept from replacing an existing bundle.
 */
#include "Platform/ModelRuntime/Formats/ModelSpecReader.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Support/DeepJson.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/ModelPackageWriter.hpp"
#include "Support/ScopedFileSizeLimit.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>

namespace sonalith::ml {
namespace {

using sonalith::testsupport::Proto;
using sonalith::testsupport::TemporaryDirectory;
using sonalith::testsupport::scaleModelSpec;
using sonalith::testsupport::tensorType;
using sonalith::testsupport::writePackage;
using sonalith::testsupport::writeFile;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
namespace fs = std::filesystem;

TEST(ModelSpecReaderTest, readsTheCompiledSampleDescriptionBytes) {
    const std::string descriptionBytes("\x0A\x0F\x0A\x01\x78\x1A\x0A\x2A\x08\x0A\x02\x01\x0A\x10\x90\x80\x04", 17);
    // A spec with varint field 1 set to 7, the description bytes in field 2 and an empty message
    // in field 502.
    const std::string spec = Proto().varint(1, 7).bytes(2, descriptionBytes).message(502, Proto()).str();
    const ModelSpec read = readModelSpec({reinterpret_cast<const uint8_t*>(spec.data()), spec.size()}, "model.mlmodel");
    const auto metadata = nlohmann::json::parse(read.metadataJson);
    const auto& input = metadata[0]["inputSchema"][0];
    EXPECT_EQ(input["name"], "x");
    EXPECT_EQ(input["dataType"], "Float16");
    EXPECT_EQ(input["shape"], "[1, 10]");
    // The formatted type joins the dimensions with U+00D7, the multiplication sign, and not an
    // ASCII x.
    EXPECT_EQ(input["formattedType"], "MultiArray (Float16 1 \u00d7 10)");
}

TEST(ModelSpecReaderTest, refusesTruncatedAndForeignModels) {
    const std::string spec = scaleModelSpec();
    // Cutting the last 5 bytes leaves the length prefix of field 502 longer than the bytes that
    // remain.
    const std::string truncated = spec.substr(0, spec.size() - 5);
    EXPECT_THAT([&] { readModelSpec({reinterpret_cast<const uint8_t*>(truncated.data()), truncated.size()}, "model.mlmodel"); },
                ThrowsMessage<ModelError>(StrEq("model.mlmodel: field 502 runs past the end of its message")));
    // A spec whose model sits in field 500 and not 502 is refused as a different model kind.
    const std::string network = Proto().varint(1, 4).message(500, Proto()).str();
    EXPECT_THAT([&] { readModelSpec({reinterpret_cast<const uint8_t*>(network.data()), network.size()}, "model.mlmodel"); },
                ThrowsMessage<ModelError>(StrEq("model.mlmodel: the model is not an ML program (model type field 500)")));
}

TEST(ModelPackageTest, compiledPackageLoadsAndRuns) {
    TemporaryDirectory directory;
    const fs::path package = writePackage(directory.path(), scaleModelSpec());
    const fs::path bundle = compileModel(package, directory.path() / "compiled");
    // The compiled bundle is named after the package's model, inside the output folder given.
    EXPECT_EQ(bundle, directory.path() / "compiled" / "Scale.mlmodelc");
    const auto model = Model::load(bundle);
    EXPECT_EQ(model->modelDescription().userMetadata.at("sample_rate"), "16000");
    MultiArray x({2}, MultiArrayDataType::Float32);
    // x = [2, 3] must give y = [3, -6].
    x.setValue(0, 2.0);
    x.setValue(1, 3.0);
    const auto outputs = model->prediction(DictionaryFeatureProvider({{"x", x}}));
    EXPECT_EQ((*outputs.multiArray("y"))[0], 3.0);
    EXPECT_EQ((*outputs.multiArray("y"))[1], -6.0);
}

TEST(ModelPackageTest, refusesManifestPathsOutsideThePackage) {
    TemporaryDirectory directory;
    const fs::path package = writePackage(directory.path(), scaleModelSpec());
    writeFile(package / "Manifest.json", R"({"fileFormatVersion": "1.0.0", "itemInfoEntries": {
        "A1": {"author": "a", "description": "d", "name": "model.mlmodel", "path": "../../model.mlmodel"}}, "rootModelIdentifier": "A1"})");
    EXPECT_THAT([&] { compileModel(package, directory.path() / "compiled"); },
                ThrowsMessage<ModelError>(StrEq("cannot compile model \"" + package.string() +
                                                "\": Manifest.json item path \"../../model.mlmodel\" is outside the package")));
    // A refused compile writes no bundle.
    EXPECT_FALSE(fs::exists(directory.path() / "compiled" / "Scale.mlmodelc"));
}

TEST(ModelPackageTest, manifestNestedPastTheLimitIsNotAManifest) {
    TemporaryDirectory directory;
    const fs::path package = writePackage(directory.path(), scaleModelSpec());
    // Nesting past the parser's depth limit, with the real key after it, must be reported as an
    // unusable manifest instead of exhausting the stack.
    writeFile(package / "Manifest.json",
              sonalith::testsupport::deeplyNestedUnderIgnoredKey(sonalith::testsupport::stackBreakingDepth,
                                                                 R"("fileFormatVersion": "1.0.0")"));
    EXPECT_THAT([&] { compileModel(package, directory.path() / "compiled"); },
                ThrowsMessage<ModelError>(StrEq("cannot compile model \"" + package.string() +
                                                "\": Manifest.json is not a JSON object")));
}

TEST(ModelPackageTest, linkedItemOrWeightsFolderLeavingThePackageIsRefused) {
    TemporaryDirectory directory;
    const fs::path package = writePackage(directory.path(), scaleModelSpec());
    const fs::path outside = directory.path() / "outside";
    fs::create_directories(outside);
    // The weights folder inside the package is a link to a folder outside it.
    fs::create_symlink(outside, package / "Data" / "com.apple.CoreML" / "weights");
    EXPECT_THAT([&] { compileModel(package, directory.path() / "compiled"); },
                ThrowsMessage<ModelError>(StrEq("cannot compile model \"" + package.string() +
                                                "\": weights folder leads outside the package")));
    // Moving the whole item folder out and linking it back makes the model file itself lead
    // outside. The weights link from the first step moves with it.
    fs::rename(package / "Data" / "com.apple.CoreML", outside / "item");
    fs::create_symlink(outside / "item", package / "Data" / "com.apple.CoreML");
    EXPECT_THAT([&] { compileModel(package, directory.path() / "compiled"); },
                ThrowsMessage<ModelError>(StrEq("cannot compile model \"" + package.string() +
                                                "\": Data/com.apple.CoreML/model.mlmodel leads outside the bundle")));
    EXPECT_FALSE(fs::exists(directory.path() / "compiled" / "Scale.mlmodelc"));
}

TEST(ModelPackageTest, largeSubByteImmediateIsRefusedBeforeItIsSpelledOut) {
    // 2 MiB of packed uint4 values would become four million numbers of program text.
    const Proto packed = Proto()
                             .message(2, tensorType(35, {4u << 20}))
                             .message(3, Proto().message(1, Proto().message(7, Proto().bytes(1, std::string(2u << 20, '\x21')))));
    TemporaryDirectory directory;
    const fs::path package = writePackage(directory.path(), scaleModelSpec(packed));
    EXPECT_THAT([&] { compileModel(package, directory.path() / "compiled"); },
                ThrowsMessage<ModelError>(::testing::HasSubstr(
                    "an immediate value holds more than 1048576 elements; larger constants belong in the weight file")));
}

// Maps each path under the folder, relative and with forward slashes, to its file content or
// "<folder>". Comparing two maps compares whole trees.
std::map<std::string, std::string> compiledBundleContent(const fs::path& folder) {
    std::map<std::string, std::string> content;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        content[fs::relative(entry.path(), folder).generic_string()] =
            entry.is_regular_file() ? sonalith::testsupport::readFile(entry.path()) : "<folder>";
    }
    return content;
}

// A compile whose write a full disk cuts short (here the file-size limit) is a write failure, not
// a bundle with a short program, and the bundle compiled before stays as it was.
TEST(ModelPackageTest, aCompileCutShortFailsAndKeepsTheBundleThatWasThere) {
    TemporaryDirectory directory;
    const fs::path package = writePackage(directory.path(), scaleModelSpec());
    const fs::path compiled = directory.path() / "compiled";
    const fs::path bundle = compileModel(package, compiled);
    const auto old = compiledBundleContent(bundle);
    // The program must be larger than the 64-byte limit below, or the second compile would
    // succeed.
    ASSERT_GT(testsupport::readFile(bundle / "model.mil").size(), 64u);
    std::optional<ModelError> failure;
    {
        // The limit lasts only to the closing brace, so the checks after it run without it.
        const sonalith::testsupport::ScopedFileSizeLimit limit(64);
        try {
            compileModel(package, compiled);
        } catch (const ModelError& error) {
            // The error is copied out so it can be checked after the limit has ended.
            failure = error;
        }
    }
    ASSERT_TRUE(failure) << "the compile succeeded";
    EXPECT_EQ(failure->kind, ModelError::Kind::writeFailed);
    // The bundle's temporary folder is gone: the wrapped message names the file where it was going.
    EXPECT_EQ(std::string(failure->what()), "cannot compile model \"" + package.string() +
                                                "\": filesystem error: cannot write the file: File too large [" +
                                                (bundle / "model.mil").string() + "]");
    // The earlier bundle is byte-for-byte unchanged.
    EXPECT_EQ(compiledBundleContent(bundle), old);
    // Exactly one entry remains in the output folder, so no temporary folder is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(compiled), fs::directory_iterator()), 1);
}

TEST(ModelPackageTest, loadingAnUncompiledPackageSaysSo) {
    TemporaryDirectory directory;
    const fs::path package = writePackage(directory.path(), scaleModelSpec());
    // Loading a package folder directly is refused with a message that names compileModel.
    EXPECT_THAT([&] { Model::load(package); },
                ThrowsMessage<ModelError>(StrEq("cannot load model \"" + package.string() +
                                                "\": a model package must be compiled first (compileModel)")));
}

}  // namespace
}  // namespace sonalith::ml
