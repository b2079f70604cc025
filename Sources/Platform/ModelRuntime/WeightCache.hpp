#pragma once

#include "Platform/ModelRuntime/Formats/MilProgram.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

namespace sonalith::ml {

// Weight blobs read once per load and shared by (file, offset, type) between the consts that
// name the same blob.
// Only files strictly inside the bundle are opened.
class WeightCache {
public:
    WeightCache(std::filesystem::path bundleRoot, std::string errorPrefix);
    ~WeightCache();

    const Tensor& tensor(const MilBlobReference& reference, const MilType& type, int line, const std::string& sourceName);

    // The file a blob path of the program names ("@model_path/weights/weight.bin"), relative to
    // the bundle and lexically normal; none when the path does not start with "@model_path/".
    static std::optional<std::filesystem::path> fileNamedBy(const std::string& blobPath);

private:
    class Files;
    std::filesystem::path bundleRoot_;
    std::string errorPrefix_;
    std::unique_ptr<Files> files_;
    std::map<std::tuple<std::string, uint64_t, int>, Tensor> tensors_;
};

}  // namespace sonalith::ml
