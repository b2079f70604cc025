/*
 * Reads weight blobs out of files inside a model bundle and keeps each decoded tensor for the life
 * of the cache. `tensor()` turns a "@model_path/..." reference into a normalized relative path. It
 * then looks up (path, offset, dtype) and returns the tensor already read for that key. Otherwise
 * it opens the file at most once, keeping it in `Files`, and stores the new tensor before
 * returning a reference to it. Those references stay valid because `std::map` never moves its
 * nodes.
 */
#include "Platform/ModelRuntime/WeightCache.hpp"

#include "Platform/ModelRuntime/Formats/BundleFile.hpp"
#include "Platform/ModelRuntime/Formats/WeightFile.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"

namespace sonalith::ml {

namespace fs = std::filesystem;

// Hides the `WeightFile` type from the header; keyed by the same normalized path text as the
// tensor cache.
class WeightCache::Files {
public:
    std::map<std::string, std::unique_ptr<WeightFile>> open;
};

WeightCache::WeightCache(fs::path bundleRoot, std::string errorPrefix)
    : bundleRoot_(std::move(bundleRoot)), errorPrefix_(std::move(errorPrefix)), files_(std::make_unique<Files>()) {}

WeightCache::~WeightCache() = default;

namespace {

constexpr std::string_view modelPathPrefix = "@model_path/";

}  // namespace

// Normalizing makes different spellings of one file share a key:
// "@model_path/weights/../weights/w.bin" gives "weights/w.bin".
std::optional<fs::path> WeightCache::fileNamedBy(const std::string& blobPath) {
    if (!blobPath.starts_with(modelPathPrefix)) return std::nullopt;
    return fs::path(blobPath.substr(modelPathPrefix.size())).lexically_normal();
}

const Tensor& WeightCache::tensor(const MilBlobReference& reference, const MilType& type, int line,
                                  const std::string& sourceName) {
    // Prefix of every message below, e.g. "<errorPrefix>: model.mil:42: ".
    const std::string where = errorPrefix_ + ": " + sourceName + ":" + std::to_string(line) + ": ";
    const std::string& path = reference.path;
    const std::optional<fs::path> relative = fileNamedBy(path);
    if (!relative) {
        throw ModelError(ModelError::Kind::malformed, where + "weight path \"" + path + "\" does not start with @model_path/");
    }
    const std::string key = relative->generic_string();
    const auto cacheKey = std::make_tuple(key, reference.offset, static_cast<int>(type.dtype));
    if (const auto found = tensors_.find(cacheKey); found != tensors_.end()) {
        return found->second;
    }
    // `operator[]` inserts an empty slot on first use, so a failed open erases it again and the
    // map keeps only files that opened.
    auto& file = files_->open[key];
    if (!file) {
        const auto resolved = pathInsideBundle(bundleRoot_, *relative);
        if (!resolved) {
            files_->open.erase(key);
            throw ModelError(ModelError::Kind::malformed, where + "weight path \"" + path + "\" is outside the bundle");
        }
        try {
            file = std::make_unique<WeightFile>(*resolved, errorPrefix_ + ": " + key);
        } catch (...) {
            files_->open.erase(key);
            throw;
        }
    }
    // Read on every cache miss, including a new offset or dtype in a file that is already open.
    Tensor value = file->readTensor(reference.offset, type.dtype, type.shape);
    return tensors_.emplace(cacheKey, std::move(value)).first->second;
}

}  // namespace sonalith::ml
