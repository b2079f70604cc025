/*
 * Tests for loading and running compiled model bundles. Most tests build a small bundle with
 * ModelBundleBuilder in a temporary folder, load it with Model::load and run prediction on a
 * DictionaryFeatureProvider, checking outputs exactly. The parameterised error suite writes the
 * affine bundle and damages it in place through one breakIt function per case. It then requires
 * the complete ModelError message, its kind, and a message with no raw control bytes. The later
 * tests pin down when fp16-declared results are rounded to the half grid and when fp32 inputs stay
 * untouched.
 */
#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace sonalith::ml {
namespace {

using sonalith::testsupport::ModelBundleBuilder;
using sonalith::testsupport::TemporaryDirectory;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
namespace fs = std::filesystem;

// Builds a Float16 array of the given shape and stores each float by flat index, so values go in
// row-major order.
MultiArray halves(std::vector<int64_t> shape, const std::vector<float>& values) {
    MultiArray array(std::move(shape), MultiArrayDataType::Float16);
    for (size_t i = 0; i < values.size(); ++i) array.setValue(static_cast<int64_t>(i), values[i]);
    return array;
}

// y = x * w + b with w (fp16) and b (fp32) in the weight file.
ModelBundleBuilder affineBuilder(ModelBundleBuilder::Dialect dialect) {
    // The affine program computes y = x * w + b. With x = [1, 2, 3, 4] it gives [1.5, 4.5, 9.5,
    // 15.5]. The error cases edit its program and metadata text by searching for substrings, so
    // they depend on the exact text this builder emits.
    ModelBundleBuilder builder(dialect);
    builder.input("x", "fp32", {1, 4})
        .constFloats("w", "fp16", {1, 4}, {1, 2, 3, 4}, ModelBundleBuilder::BlobStorage::weightFile)
        .constFloats("b", "fp32", {1, 4}, {0.5f, 0.5f, 0.5f, -0.5f}, ModelBundleBuilder::BlobStorage::weightFile)
        .op("mul", {{"x", "x"}, {"y", "w"}}, {{"xw", "fp32", {1, 4}}})
        .op("add", {{"x", "xw"}, {"y", "b"}}, {{"y", "fp32", {1, 4}}})
        .output("y")
        .userMetadata("sample_rate", "16000");
    return builder;
}

void overwrite(const fs::path& path, const std::string& text) {
    // Truncates and writes the file in binary mode. The temporary stream flushes and closes at the
    // end of the statement, before the loader reads the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The affine bundle's metadata.json with `from` replaced by `to`.
void editMetadata(const fs::path& bundle, const std::string& from, const std::string& to) {
    // Regenerates the text from a fresh v1_3 affine builder instead of reading the bundle's file,
    // so it only fits bundles written by that builder. Only the first occurrence of `from` is
    // replaced.
    std::string text = affineBuilder(ModelBundleBuilder::Dialect::v1_3).metadataText();
    text.replace(text.find(from), from.size(), to);
    overwrite(bundle / "metadata.json", text);
}

// Swaps the file for a named pipe. The loader must reject it by file type, because opening a pipe
// for reading can block until a writer appears.
void replaceWithFifo(const fs::path& file) {
    fs::remove(file);
    // ASSERT_EQ in a void helper returns only from this helper, and the calling test records the
    // failure.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
}

// Moves the file out of the bundle and leaves a link to it in its place.
void linkFromOutside(const fs::path& bundle, const std::string& name) {
    // The target sits next to the bundle, in its parent folder, under "outside-" plus the file's
    // own name, so a nested name such as "weights/weight.bin" still lands one level up.
    const fs::path outside = bundle.parent_path() / ("outside-" + fs::path(name).filename().string());
    fs::rename(bundle / name, outside);
    // The link holds the absolute outside path, so it resolves outside the bundle wherever the
    // loader starts from.
    fs::create_symlink(outside, bundle / name);
}

TEST(ModelLoadTest, realCompiledBundleMultiplies) {
    const fs::path bundle = fs::path(SONALITH_REAL_BUNDLES_DIR) / "add_model.mlmodelc";
    // The test needs a bundle compiled by the real toolchain and is skipped, not failed, where
    // none is present.
    if (!fs::exists(bundle)) GTEST_SKIP() << "the real compiled bundle is not on this machine: " << bundle;
    const auto model = Model::load(bundle);
    const ModelDescription& description = model->modelDescription();
    ASSERT_EQ(description.inputs.size(), 2u);
    EXPECT_EQ(description.inputs[0].dataType, MultiArrayDataType::Float16);
    EXPECT_EQ(description.outputs.at(0).name, "var_3");
    EXPECT_EQ(description.userMetadata.at("com.github.apple.coremltools.version"), "8.1");
    std::vector<float> x(10), y(10);
    // x[i] = 0.5 i and y[i] = i - 3. For i = 9 that is 4.5 * 6 = 27. These products stay small
    // enough that the Float16 result can be compared exactly with the float product.
    for (int i = 0; i < 10; ++i) {
        x[i] = 0.5f * static_cast<float>(i);
        y[i] = static_cast<float>(i) - 3.0f;
    }
    const DictionaryFeatureProvider inputs({{"x", halves({1, 10}, x)}, {"y", halves({1, 10}, y)}});
    const auto outputs = model->prediction(inputs);
    const MultiArray* product = outputs.multiArray("var_3");
    ASSERT_NE(product, nullptr);
    EXPECT_EQ(product->dataType(), MultiArrayDataType::Float16);
    for (int i = 0; i < 10; ++i) EXPECT_EQ((*product)[i], x[i] * y[i]) << i;
}

// Runs the same tests once for each bundle dialect that the builder can write.
class ModelDialectTest : public ::testing::TestWithParam<ModelBundleBuilder::Dialect> {};

TEST_P(ModelDialectTest, builtBundleRunsWithWeightsAfterFolderIsDeleted) {
    TemporaryDirectory directory;
    const fs::path path = affineBuilder(GetParam()).write(directory.path() / "affine.mlmodelc");
    const auto model = Model::load(path);
    // Deleting the bundle after load shows that the loaded model keeps its program and weights
    // itself and reads nothing more from the folder during prediction.
    fs::remove_all(path);
    MultiArray x({1, 4}, MultiArrayDataType::Float32);
    // x = [1, 2, 3, 4], so y[0] = 1 * 1 + 0.5 = 1.5 and y[3] = 4 * 4 - 0.5 = 15.5. The fp16
    // weights 1 to 4 are exact halves.
    for (int i = 0; i < 4; ++i) x.setValue(i, i + 1);
    const auto outputs = model->prediction(DictionaryFeatureProvider({{"x", x}}));
    const MultiArray& y = *outputs.multiArray("y");
    EXPECT_EQ(y.dataType(), MultiArrayDataType::Float32);
    EXPECT_EQ(y[0], 1.5);
    EXPECT_EQ(y[3], 15.5);
    EXPECT_EQ(model->modelDescription().userMetadata.at("sample_rate"), "16000");
}

// The name generator turns each dialect into a readable suffix for the test name.
INSTANTIATE_TEST_SUITE_P(Dialects, ModelDialectTest,
                         ::testing::Values(ModelBundleBuilder::Dialect::v1_0, ModelBundleBuilder::Dialect::v1_3),
                         [](const auto& info) { return info.param == ModelBundleBuilder::Dialect::v1_0 ? "v1_0" : "v1_3"; });

// One way to break a bundle, with the exact message and kind the load must report.
struct BrokenBundleCase {
    // Used as the suffix of the test name, so it must be unique and a valid identifier.
    const char* name;
    // Mutates the freshly written v1_3 affine bundle in place before the load.
    void (*breakIt)(const fs::path& bundle);
    std::string message;  // after: cannot load model "<bundle>":
    // The category the error must carry, checked separately from the text.
    ModelError::Kind kind;
};
class ModelLoadErrorTest : public ::testing::TestWithParam<BrokenBundleCase> {};

// A case passes only if load throws ModelError. The FAIL after a successful load catches loaders
// that accept the damage.
TEST_P(ModelLoadErrorTest, failsWithWholeMessage) {
    TemporaryDirectory directory;
    const fs::path path = affineBuilder(ModelBundleBuilder::Dialect::v1_3).write(directory.path() / "m.mlmodelc");
    GetParam().breakIt(path);
    try {
        Model::load(path);
        FAIL() << "loaded a broken bundle";
    } catch (const ModelError& error) {
        // The message is compared whole: the fixed prefix with the quoted bundle path, then the
        // case's text.
        EXPECT_EQ(std::string(error.what()), "cannot load model \"" + path.string() + "\": " + GetParam().message);
        EXPECT_EQ(error.kind, GetParam().kind);
        const std::string_view message = error.what();
        // Any byte below 0x20 or equal to 0x7F counts as a control byte. Names taken from the
        // bundle must reach the message escaped, as the terminal escape case shows.
        EXPECT_TRUE(std::none_of(message.begin(), message.end(), [](unsigned char byte) { return byte < 0x20 || byte == 0x7F; }))
            << "a control byte reaches the message raw";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, ModelLoadErrorTest,
    ::testing::Values(
        BrokenBundleCase{"missingProgram", [](const fs::path& p) { fs::remove(p / "model.mil"); }, "model.mil is missing",
                         ModelError::Kind::missingFile},
        BrokenBundleCase{"missingFolder", [](const fs::path& p) { fs::remove_all(p); }, "bundle folder is missing",
                         ModelError::Kind::missingFile},
        BrokenBundleCase{"missingWeights", [](const fs::path& p) { fs::remove(p / "weights" / "weight.bin"); },
                         "weights/weight.bin: file is missing", ModelError::Kind::missingFile},
        BrokenBundleCase{"truncatedWeights", [](const fs::path& p) { fs::resize_file(p / "weights" / "weight.bin", 130); },
                         "weights/weight.bin: blob at offset 64 has data [128, +8) past the end of the file (130 bytes)",
                         ModelError::Kind::malformed},
        BrokenBundleCase{"wrongSentinel",
                         [](const fs::path& p) {
                             // Opens the file for reading and writing without truncating it, so
                             // only the four bytes at offset 64 change and the file size stays the
                             // same.
                             std::fstream file(p / "weights" / "weight.bin", std::ios::in | std::ios::out | std::ios::binary);
                             file.seekp(64);
                             file.write("\0\0\0\0", 4);
                         },
                         "weights/weight.bin: blob at offset 64 has sentinel 0x00000000, expected 0xDEADBEEF",
                         ModelError::Kind::malformed},
        BrokenBundleCase{"offsetPastEnd",
                         [](const fs::path& p) {
                             // Swaps the 10 characters of the first "uint64(64)" for
                             // "uint64(9000)", pointing the blob far past the 272-byte weight
                             // file. Two separate builders are used, one for the text and one for
                             // the search, and both produce the same text.
                             overwrite(p / "model.mil", affineBuilder(ModelBundleBuilder::Dialect::v1_3).programText().replace(
                                                            affineBuilder(ModelBundleBuilder::Dialect::v1_3).programText().find("uint64(64)"),
                                                            10, "uint64(9000)"));
                         },
                         "weights/weight.bin: blob at offset 9000 is past the end of the file (272 bytes)",
                         ModelError::Kind::malformed},
        BrokenBundleCase{"pathOutsideBundle",
                         [](const fs::path& p) {
                             std::string text = affineBuilder(ModelBundleBuilder::Dialect::v1_3).programText();
                             // Replaces the 19 characters of "@model_path/weights" with a path
                             // that climbs out of the bundle. The loader must catch this from the
                             // path text alone.
                             text.replace(text.find("@model_path/weights"), 19, "@model_path/../../etc");
                             overwrite(p / "model.mil", text);
                         },
                         "model.mil:5: weight path \"@model_path/../../etc/weight.bin\" is outside the bundle",
                         ModelError::Kind::malformed},
        BrokenBundleCase{"weightSymlinkLeavingBundle",
                         [](const fs::path& p) {
                             // The path text stays inside the bundle but the file it names is a
                             // link out. The loader must refuse it after following the link, with
                             // the same message as the textual escape.
                             const fs::path outside = p.parent_path() / "elsewhere.bin";
                             fs::rename(p / "weights" / "weight.bin", outside);
                             fs::create_symlink(outside, p / "weights" / "weight.bin");
                         },
                         "model.mil:5: weight path \"@model_path/weights/weight.bin\" is outside the bundle",
                         ModelError::Kind::malformed},
        BrokenBundleCase{"unknownOps",
                         [](const fs::path& p) {
                             std::string text = affineBuilder(ModelBundleBuilder::Dialect::v1_3).programText();
                             text.replace(text.find("= mul("), 6, "= frobnicate(");
                             text.replace(text.find("= add("), 6, "= einsum_v9(");
                             overwrite(p / "model.mil", text);
                         },
                         "ops not supported: \"frobnicate\", \"einsum_v9\"", ModelError::Kind::unsupported},
        BrokenBundleCase{"unknownOpFeedingAKnownOne",
                         [](const fs::path& p) {
                             // Only the first op is unknown. The add that consumes its result must
                             // not add a second error or hide the first.
                             std::string text = affineBuilder(ModelBundleBuilder::Dialect::v1_3).programText();
                             text.replace(text.find("= mul("), 6, "= frobnicate(");
                             overwrite(p / "model.mil", text);
                         },
                         "op not supported: \"frobnicate\"", ModelError::Kind::unsupported},
        BrokenBundleCase{"syntaxError", [](const fs::path& p) { overwrite(p / "model.mil", "program(1.3)\n{\n  func main<ios18>( {"); },
                         "model.mil:3: expected a type but found \"{\"", ModelError::Kind::malformed},
        BrokenBundleCase{"metadataListsUnknownInput",
                         [](const fs::path& p) {
                             // Metadata written by a builder that has an extra input the program
                             // lacks. The check is against the function's real inputs.
                             ModelBundleBuilder other = affineBuilder(ModelBundleBuilder::Dialect::v1_3);
                             other.input("extra", "fp32", {1});
                             overwrite(p / "metadata.json", other.metadataText());
                         },
                         "metadata.json lists input \"extra\", which function \"main\" does not have", ModelError::Kind::malformed},
        // A name from the bundle reaches the message with its control characters escaped.
        BrokenBundleCase{"metadataOutputNameHoldsATerminalEscape",
                         [](const fs::path& p) { editMetadata(p, "\"name\": \"y\"", "\"name\": \"y\\u001b[31m\\n\""); },
                         "metadata.json lists output \"y\\x1B[31m\\x0A\", which function \"main\" does not have",
                         ModelError::Kind::malformed},
        BrokenBundleCase{"notAProgram",
                         [](const fs::path& p) {
                             std::string text = affineBuilder(ModelBundleBuilder::Dialect::v1_3).metadataText();
                             // Replaces the 21 characters of the ML Program type name. Another
                             // model type is reported as unsupported, not malformed.
                             text.replace(text.find("MLModelType_mlProgram"), 21, "MLModelType_pipeline");
                             overwrite(p / "metadata.json", text);
                         },
                         "model type \"MLModelType_pipeline\" is not an ML Program", ModelError::Kind::unsupported},
        // Hostile bundles: each must end in its own error, never in a crash, a hang or a huge allocation.
        BrokenBundleCase{"metadataNestedWithoutEnd",
                         [](const fs::path& p) {
                             // 100,000 unclosed-then-closed brackets. Parsing must stop at a fixed
                             // depth of 64 and not recurse to the end.
                             editMetadata(p, "\"sample_rate\": \"16000\"",
                                          "\"deep\": " + std::string(100'000, '[') + std::string(100'000, ']'));
                         },
                         "metadata.json: nested deeper than 64 levels", ModelError::Kind::malformed},
        BrokenBundleCase{"metadataShapeNestedWithoutEnd",
                         [](const fs::path& p) {
                             // The shape is itself a string parsed as nested lists, so it gets its
                             // own depth limit and message naming the input.
                             editMetadata(p, "\"shape\": \"[1, 4]\"", "\"shape\": \"" + std::string(1000, '[') + "\"");
                         },
                         "metadata.json: shape of \"x\" is nested deeper than 64 levels", ModelError::Kind::malformed},
        BrokenBundleCase{"metadataChangesAFixedDimension",
                         [](const fs::path& p) { editMetadata(p, "\"shape\": \"[1, 4]\"", "\"shape\": \"[1, 400000000]\""); },
                         "metadata.json gives \"x\" the shape [1, 400000000], but the program fixes it as [1, 4]",
                         ModelError::Kind::malformed},
        BrokenBundleCase{"weightsAreAFifo", [](const fs::path& p) { replaceWithFifo(p / "weights" / "weight.bin"); },
                         "weights/weight.bin: not a regular file", ModelError::Kind::malformed},
        BrokenBundleCase{"programIsAFifo", [](const fs::path& p) { replaceWithFifo(p / "model.mil"); },
                         "model.mil is not a regular file", ModelError::Kind::malformed},
        BrokenBundleCase{"metadataIsAFifo", [](const fs::path& p) { replaceWithFifo(p / "metadata.json"); },
                         "metadata.json is not a regular file", ModelError::Kind::malformed},
        BrokenBundleCase{"programIsALinkLoop",
                         [](const fs::path& p) {
                             // The link points at its own name, so resolving it loops. The text
                             // after the colon is the system's error string.
                             fs::remove(p / "model.mil");
                             fs::create_symlink("model.mil", p / "model.mil");
                         },
                         "model.mil cannot be read: Too many levels of symbolic links", ModelError::Kind::malformed},
        BrokenBundleCase{"programLinkLeavingBundle", [](const fs::path& p) { linkFromOutside(p, "model.mil"); },
                         "model.mil leads outside the bundle", ModelError::Kind::malformed},
        BrokenBundleCase{"metadataLinkLeavingBundle", [](const fs::path& p) { linkFromOutside(p, "metadata.json"); },
                         "metadata.json leads outside the bundle", ModelError::Kind::malformed},
        BrokenBundleCase{"opsetPastAnyNumber",
                         [](const fs::path& p) {
                             std::string text = affineBuilder(ModelBundleBuilder::Dialect::v1_3).programText();
                             // The number after "ios" is too large to parse as a number at all, so
                             // it is reported as an unknown opset.
                             text.replace(text.find("<ios18>"), 7, "<ios99999999999>");
                             overwrite(p / "model.mil", text);
                         },
                         "model.mil:4: unknown opset \"ios99999999999\" (expected \"ios\" and a number)",
                         ModelError::Kind::malformed},
        BrokenBundleCase{"oversizedInlineLiteral",
                         [](const fs::path& p) {
                             std::string text = affineBuilder(ModelBundleBuilder::Dialect::v1_3).programText();
                             const std::string line = "        tensor<fp32, [4096, 4096]> big = const()[name = string(\"big\"), "
                                                      "val = tensor<fp32, [4096, 4096]>([0])];\n";
                             text.insert(text.find("        tensor<fp32, [1, 4]> xw"), line);
                             overwrite(p / "model.mil", text);
                         },
                         "model.mil:7: literal of type tensor<fp32, [4096, 4096]> has more than 1048576 elements; larger "
                         "constants belong in the weight file",
                         ModelError::Kind::malformed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelLoadTest, decompressesConstantsOnceAtLoad) {
    // iOS16 spelling: every parameter of the constexpr op is an attribute; int8 data in the blob.
    TemporaryDirectory directory;
    ModelBundleBuilder builder(ModelBundleBuilder::Dialect::v1_0);
    builder.input("x", "fp32", {4});
    const std::string data = builder.blobValue("int8", {4}, {0x02, 0x04, 0xFE, 0x00});
    // Dequantised value = (quantized - zero_point) * scale. With scale 0x1p-1 = 0.5 and zero point
    // 0, the four int8 bytes give 1, 2, -1 and 0, which the products with x = 1 must equal.
    builder.raw("tensor<fp32, [4]> w = constexpr_affine_dequantize()[axis = tensor<int32, []>(0), name = tensor<string, []>(\"w\"), "
                "quantized_data = " + data + ", scale = tensor<fp32, []>(0x1p-1), zero_point = tensor<int8, []>(0)]")
        .op("mul", {{"x", "x"}, {"y", "w"}}, {{"y", "fp32", {4}}})
        .output("y");
    const fs::path path = builder.write(directory.path() / "q.mlmodelc");
    const auto model = Model::load(path);
    MultiArray x({4}, MultiArrayDataType::Float32);
    x.fill(1.0);
    const auto outputs = model->prediction(DictionaryFeatureProvider({{"x", x}}));
    const MultiArray& y = *outputs.multiArray("y");
    EXPECT_EQ(y[0], 1.0);
    EXPECT_EQ(y[1], 2.0);
    EXPECT_EQ(y[2], -1.0);
    EXPECT_EQ(y[3], 0.0);
}

// Ops that only copy elements skip the rounding when everything they read is fp16 already; one
// that reads an fp32 value (an input, or a constant fp16 cannot hold) still rounds its output,
// and never the input it was made from.
// Each result is read through a cast to fp32, since fp16 outputs are rounded on the way out.
TEST(ModelLoadTest, copyingOpsRoundWhatIsNotHalfAlready) {
    TemporaryDirectory directory;
    // Input x32 holds [1/3, 3]. Input x16 receives the same array but is declared fp16, so its 1/3
    // becomes the nearest half.
    ModelBundleBuilder builder;
    const float third = 1.0f / 3.0f;
    const double thirdAsHalf = float16ToFloat(floatToFloat16(third));
    builder.input("x32", "fp32", {1, 2})
        .input("x16", "fp16", {1, 2})
        .constInts("perm", {2}, {1, 0})
        .constFloats("exact", "fp32", {1, 2}, {0.5f, -2.0f})
        .constFloats("inexact", "fp32", {1, 2}, {third, 0.25f})
        .op("transpose", {{"x", "x32"}, {"perm", "perm"}}, {{"moved32", "fp16", {2, 1}}})
        .op("reshape", {{"x", "x32"}, {"shape", "perm"}}, {{"reshaped32", "fp16", {2, 1}}})
        .op("identity", {{"x", "x32"}}, {{"after", "fp32", {1, 2}}})
        .op("relu", {{"x", "x32"}}, {{"relu32", "fp16", {1, 2}}})
        .op("transpose", {{"x", "x16"}, {"perm", "perm"}}, {{"moved16", "fp16", {2, 1}}})
        .op("concat", {{"values", "(x16, exact)"}, {"axis", "int32(0)"}}, {{"joinedExact", "fp16", {2, 2}}})
        .op("concat", {{"values", "(x16, inexact)"}, {"axis", "int32(0)"}}, {{"joinedInexact", "fp16", {2, 2}}});
    // Each result is read back through a cast to fp32 output, named after it with "_read", so the
    // fp16 values are seen without the final output rounding.
    const std::vector<std::pair<const char*, std::vector<int64_t>>> results{
        {"moved32", {2, 1}},     {"reshaped32", {2, 1}},  {"relu32", {1, 2}}, {"moved16", {2, 1}},
        {"joinedExact", {2, 2}}, {"joinedInexact", {2, 2}}, {"after", {1, 2}}};
    for (const auto& [name, shape] : results) {
        builder.op("cast", {{"x", name}, {"dtype", builder.string("fp32")}}, {{std::string(name) + "_read", "fp32", shape}})
            .output(std::string(name) + "_read");
    }
    const auto model = Model::load(builder.write(directory.path() / "c.mlmodelc"));
    MultiArray x({1, 2}, MultiArrayDataType::Float32);
    // 3.0 is exact in fp16, so only element 0 can show whether rounding happened.
    x.setValue(int64_t{0}, third);
    x.setValue(int64_t{1}, 3.0);
    const auto outputs = model->prediction(DictionaryFeatureProvider({{"x32", x}, {"x16", x}}));
    auto read = [&](const std::string& name) { return *outputs.multiArray(name + "_read"); };
    // A 1x2 input transposed or reshaped to 2x1 keeps its flat order, so index 0 is still the 1/3
    // element and index 1 is still 3.
    for (const char* name : {"moved32", "reshaped32", "relu32", "moved16"}) {
        EXPECT_EQ(read(name)[0], thirdAsHalf) << name;
        EXPECT_EQ(read(name)[1], 3.0) << name;
    }
    // Concatenating two 1x2 arrays on axis 0 gives [x16[0], x16[1], c[0], c[1]]. Index 2 is the
    // constant's first value: exact 0.5 in one case, 1/3 rounded to half in the other.
    EXPECT_EQ(read("joinedExact")[0], thirdAsHalf);
    EXPECT_EQ(read("joinedExact")[2], 0.5);
    EXPECT_EQ(read("joinedExact")[3], -2.0);
    EXPECT_EQ(read("joinedInexact")[2], thirdAsHalf);
    // Rounding the reshape's fp16 result must not round the input it was made from.
    EXPECT_EQ(read("after")[0], static_cast<double>(third));
}

TEST(ModelLoadTest, roundsHalfDeclaredOpOutputsToHalf) {
    TemporaryDirectory directory;
    ModelBundleBuilder builder;
    // Both muls compute 1 * 1/3 from the same operands. Only the declared output type differs, so
    // the two results isolate the rounding.
    builder.input("x", "fp16", {1})
        .constFloats("third", "fp32", {1}, {1.0f / 3.0f})
        .op("mul", {{"x", "x"}, {"y", "third"}}, {{"y16", "fp16", {1}}})
        .op("mul", {{"x", "x"}, {"y", "third"}}, {{"y32", "fp32", {1}}})
        .output("y16")
        .output("y32");
    const auto model = Model::load(builder.write(directory.path() / "r.mlmodelc"));
    MultiArray x({1}, MultiArrayDataType::Float32);
    x.fill(1.0);
    const auto outputs = model->prediction(DictionaryFeatureProvider({{"x", x}}));
    EXPECT_EQ((*outputs.multiArray("y16"))[0], static_cast<double>(float16ToFloat(floatToFloat16(1.0f / 3.0f))));
    EXPECT_EQ((*outputs.multiArray("y32"))[0], static_cast<double>(1.0f / 3.0f));
}

// Products round their fp16-declared outputs themselves, block by block: what a later fp32 op
// reads of them is on the fp16 grid, for a linear layer on an fp16 weight (panels of the stored
// halves) and for a matmul, both large enough to be split into parts.
TEST(ModelLoadTest, productsRoundHalfDeclaredOutputsToHalf) {
    TemporaryDirectory directory;
    ModelBundleBuilder builder;
    // A 48x64 weight with values (i * 37 mod 101 - 50) / 77. Element 0 is -50/77. Most are not
    // exact halves, so missing rounding shows.
    std::vector<float> weight(48 * 64);
    for (size_t i = 0; i < weight.size(); ++i) weight[i] = static_cast<float>(static_cast<int>(i * 37 % 101) - 50) / 77.0f;
    // linear gives h = x * w^T of shape 32x48, and matmul then multiplies h by w to 32x64. Both
    // feed fp32 muls by one, which read them without rounding.
    builder.input("x", "fp32", {32, 64})
        .constFloats("w", "fp16", {48, 64}, weight, ModelBundleBuilder::BlobStorage::weightFile)
        .constFloats("one", "fp32", {1}, {1.0f})
        .op("linear", {{"x", "x"}, {"weight", "w"}}, {{"h", "fp16", {32, 48}}})
        .op("matmul", {{"x", "h"}, {"y", "w"}}, {{"g", "fp16", {32, 64}}})
        .op("mul", {{"x", "h"}, {"y", "one"}}, {{"hy", "fp32", {32, 48}}})
        .op("mul", {{"x", "g"}, {"y", "one"}}, {{"gy", "fp32", {32, 64}}})
        .output("hy")
        .output("gy");
    const auto model = Model::load(builder.write(directory.path() / "p.mlmodelc"));
    MultiArray x({32, 64}, MultiArrayDataType::Float32);
    for (int64_t i = 0; i < x.count(); ++i) x.setValue(i, static_cast<double>((i * 13 % 29) - 14) / 9.0);
    const auto outputs = model->prediction(DictionaryFeatureProvider({{"x", x}}));
    for (const char* name : {"hy", "gy"}) {
        const MultiArray& y = *outputs.multiArray(name);
        for (int64_t i = 0; i < y.count(); ++i) {
            const auto value = static_cast<float>(y[i]);
            // Each value read must survive a round trip through fp16 unchanged, meaning the
            // product had already rounded it.
            ASSERT_EQ(value, float16ToFloat(floatToFloat16(value))) << name << " element " << i;
        }
    }
}

// Ops that round their fp16-declared outputs span by span, as each pool part writes them, give
// exactly what the fp32-declared op rounded afterwards gives, on every element of an activation
// large enough to be split across the pool (a span left out or rounded twice shows here).
TEST(ModelLoadTest, opsRoundingTheirOwnSpansMatchRoundingAfterwards) {
    struct Case {
        const char* name;
        const char* op;
        std::vector<std::pair<std::string, std::string>> extra;
        std::vector<int64_t> shape;
    };
    // 64x1024 gives 65,536 elements and 1x256x256 gives 65,536 planes' worth of elements, sized so
    // the op is split across the pool.
    const std::vector<int64_t> wide{64, 1024};
    const std::vector<int64_t> planes{1, 256, 256};
    const std::vector<Case> cases{
        {"layer_norm", "layer_norm", {{"axes", "last_axes"}, {"gamma", "gamma"}, {"beta", "beta"}}, wide},
        {"softmax last axis", "softmax", {{"axis", "last"}}, wide},
        {"softmax first axis", "softmax", {{"axis", "first"}}, wide},
        {"sigmoid", "sigmoid", {}, wide},
        {"silu", "silu", {}, wide},
        {"mul same shape", "mul", {{"y", "x"}}, wide},
        {"mul scalar", "mul", {{"y", "third"}}, wide},
        {"mul broadcast row", "mul", {{"y", "gamma"}}, wide},
        {"batch_norm", "batch_norm", {{"mean", "mean"}, {"variance", "variance"}}, planes},
    };
    std::vector<float> gamma(1024), beta(1024), mean(256), variance(256);
    for (size_t i = 0; i < gamma.size(); ++i) gamma[i] = 0.5f + static_cast<float>(i % 7) / 3.0f;
    for (size_t i = 0; i < beta.size(); ++i) beta[i] = static_cast<float>(i % 5) / 7.0f - 0.3f;
    for (size_t i = 0; i < mean.size(); ++i) mean[i] = static_cast<float>(i % 9) / 11.0f;
    for (size_t i = 0; i < variance.size(); ++i) variance[i] = 0.25f + static_cast<float>(i % 3);
    // Each case builds its own bundle in its own temporary folder. The same op writes h16 (fp16)
    // and h32 (fp32) from identical arguments.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory directory;
        ModelBundleBuilder builder;
        std::vector<std::pair<std::string, std::string>> arguments{{"x", "x"}};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        builder.input("x", "fp32", c.shape)
            .constInts("last_axes", {1}, {-1})
            .constInts("last", {}, {-1})
            .constInts("first", {}, {0})
            .constFloats("gamma", "fp32", {1024}, gamma)
            .constFloats("beta", "fp32", {1024}, beta)
            .constFloats("mean", "fp32", {256}, mean)
            .constFloats("variance", "fp32", {256}, variance)
            .constFloats("third", "fp32", {1}, {1.0f / 3.0f})
            .constFloats("one", "fp32", {1}, {1.0f})
            .op(c.op, arguments, {{"h16", "fp16", c.shape}})
            .op(c.op, arguments, {{"h32", "fp32", c.shape}})
            .op("mul", {{"x", "h16"}, {"y", "one"}}, {{"read16", "fp32", c.shape}})
            .output("read16")
            .output("h32");
        const auto model = Model::load(builder.write(directory.path() / "r.mlmodelc"));
        MultiArray x(c.shape, MultiArrayDataType::Float32);
        // Inputs (i * 37 mod 1001 - 500) / 97 run over a range of values. Element 0 is -500/97.
        for (int64_t i = 0; i < x.count(); ++i) x.setValue(i, static_cast<double>((i * 37 % 1001) - 500) / 97.0);
        const auto outputs = model->prediction(DictionaryFeatureProvider({{"x", x}}));
        const MultiArray& rounded = *outputs.multiArray("read16");
        const MultiArray& exact = *outputs.multiArray("h32");
        for (int64_t i = 0; i < rounded.count(); ++i) {
            // The fp16 result must equal the fp32 result rounded once. A span rounded twice or not
            // at all differs on some element.
            const float expected = float16ToFloat(floatToFloat16(static_cast<float>(exact[i])));
            ASSERT_EQ(static_cast<float>(rounded[i]), expected) << "element " << i;
        }
    }
}

}  // namespace
}  // namespace sonalith::ml
