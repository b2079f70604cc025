// compileModel: a model package (Manifest.json + Data/<item paths>) to a compiled bundle.
#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/Base/JsonReader.hpp"
#include "Platform/ModelRuntime/Formats/BundleFile.hpp"
#include "Platform/ModelRuntime/Formats/MilWriter.hpp"
#include "Platform/ModelRuntime/Formats/ModelSpecReader.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"

#include <nlohmann/json.hpp>


namespace sonalith::ml {

namespace fs = std::filesystem;

namespace {

// Caps the bytes read from Manifest.json and the model protobuf: 2 << 30 is 2,147,483,648 bytes (2
// GiB), passed through readFile to readBundleTextFile.
constexpr uintmax_t maxSpecBytes = uintmax_t{2} << 30;

// Every failure in this file ends here, so messages read "<prefix>: <problem>" with the prefix
// naming the package.
[[noreturn]] void fail(ModelError::Kind kind, const std::string& prefix, const std::string& problem) {
    throw ModelError(kind, prefix + ": " + problem);
}

// `relative` is a path inside the package; links on the way must not lead out of it.
std::string readFile(const fs::path& package, const fs::path& relative, const std::string& prefix, const std::string& name) {
    std::error_code error;
    // The error_code overload keeps a failed stat from throwing, so any such failure is reported
    // as missingFile rather than as a filesystem_error.
    if (!fs::is_regular_file(package / relative, error)) fail(ModelError::Kind::missingFile, prefix, name + " is missing");
    return readBundleTextFile(package, relative.generic_string(), prefix, maxSpecBytes);
}

// Manifest item paths are relative to Data/ and must stay inside it; the result is relative to the package.
fs::path insideData(const std::string& itemPath, const std::string& prefix) {
    // lexically_normal folds "." and ".." without touching the disk, so "a/../../x" becomes "../x"
    // and is caught by the first-element test below, while "a/./b" maps to Data/a/b.
    const fs::path relative = fs::path(itemPath).lexically_normal();
    if (itemPath.empty() || relative.is_absolute() || relative.empty() || *relative.begin() == "..") {
        fail(ModelError::Kind::malformed, prefix, "Manifest.json item path \"" + itemPath + "\" is outside the package");
    }
    return fs::path("Data") / relative;
}

bool isSupportedVersion(const std::string& version) {
    int major = 0, minor = 0, patch = 0;
    char extra = 0;
    // The trailing %c matches only if text follows the patch number, which raises the count to 4:
    // "1.0.0" gives 3, "1.0.0-beta" gives 4 and "1.0" gives 2, and both of the latter are
    // rejected.
    if (std::sscanf(version.c_str(), "%d.%d.%d%c", &major, &minor, &patch, &extra) != 3) return false;
    // Any 0.x.y passes; with major 1 only 1.0.0 does, so "1.0.1" and "2.0.0" are refused.
    return major < 1 || (major == 1 && (minor == 0 && patch == 0));
}

fs::path rootModelPath(const fs::path& package, const std::string& prefix) {
    // An unparsable manifest becomes a null JSON value, so it fails the object test below with the
    // same malformed error as a non-object document.
    const nlohmann::json manifest =
        tryReadJson(readFile(package, "Manifest.json", prefix, "Manifest.json")).value_or(nlohmann::json());
    if (!manifest.is_object()) fail(ModelError::Kind::malformed, prefix, "Manifest.json is not a JSON object");
    const auto version = manifest.find("fileFormatVersion");
    if (version == manifest.end() || !version->is_string() || !isSupportedVersion(version->get<std::string>())) {
        fail(ModelError::Kind::unsupported, prefix, "Manifest.json file format version is not 1.0.0 or older");
    }
    const auto items = manifest.find("itemInfoEntries");
    const auto root = manifest.find("rootModelIdentifier");
    if (items == manifest.end() || !items->is_object() || root == manifest.end() || !root->is_string()) {
        fail(ModelError::Kind::malformed, prefix, "Manifest.json has no item entries or root model identifier");
    }
    // Every item, not only the root one, must be an object with string path, name, author and
    // description, so one bad entry rejects the whole package.
    for (const auto& [identifier, item] : items->items()) {
        for (const char* key : {"path", "name", "author", "description"}) {
            if (!item.is_object() || !item.contains(key) || !item[key].is_string()) {
                fail(ModelError::Kind::malformed, prefix, "Manifest.json item \"" + identifier + "\" has no \"" + key + "\"");
            }
        }
    }
    const auto rootItem = items->find(root->get<std::string>());
    if (rootItem == items->end()) fail(ModelError::Kind::malformed, prefix, "Manifest.json root model identifier names no item");
    return insideData((*rootItem)["path"].get<std::string>(), prefix);
}

// Regular files only: a symlink in a downloaded package must not pull outside files in, and
// neither may a linked weights folder or item folder on the way to it.
void copyWeights(const fs::path& package, const fs::path& relative, const fs::path& to, const std::string& prefix) {
    std::error_code error;
    const fs::path from = package / relative;
    // A package without a weights folder compiles into a bundle without one; this is not an error.
    if (!fs::is_directory(from, error)) return;
    // is_symlink looks only at the final folder itself; pathInsideBundle is asked whether the
    // relative path as a whole stays within the package.
    if (fs::is_symlink(from, error) || !pathInsideBundle(package, relative)) {
        fail(ModelError::Kind::malformed, prefix, "weights folder leads outside the package");
    }
    fs::create_directories(to);
    // The iterator does not descend through directory links by default, and any link entry stops
    // the copy; entries that are neither folders nor regular files are skipped.
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
        const fs::path path = fs::relative(entry.path(), from);
        if (entry.is_symlink()) fail(ModelError::Kind::malformed, prefix, "weights/" + path.generic_string() + " is a symbolic link");
        if (entry.is_directory()) {
            fs::create_directories(to / path);
        } else if (entry.is_regular_file()) {
            fs::copy_file(entry.path(), to / path);
        }
    }
}

}  // namespace

fs::path compileModel(const fs::path& packagePath, const fs::path& outputDirectory) {
    const std::string prefix = "cannot compile model \"" + packagePath.string() + "\"";
    std::error_code error;
    if (!fs::is_directory(packagePath, error)) fail(ModelError::Kind::missingFile, prefix, "package folder is missing");
    const fs::path specPath = rootModelPath(packagePath, prefix);
    const std::string specBytes = readFile(packagePath, specPath, prefix, "model protobuf");
    ModelSpec spec;
    try {
        spec = readModelSpec({reinterpret_cast<const uint8_t*>(specBytes.data()), specBytes.size()}, "model.mlmodel");
    } catch (const ModelError& specError) {
        // Keeps the spec error's kind and prepends the package prefix to its message.
        fail(specError.kind, prefix, specError.what());
    }

    fs::create_directories(outputDirectory);
    // The bundle takes the package's name minus its last extension: "Models/Voice.mlpackage"
    // yields "<outputDirectory>/Voice.mlmodelc".
    const fs::path target = outputDirectory / (packagePath.stem().string() + ".mlmodelc");
    // Printing runs before replaceFolder is called, so a printing failure is raised before
    // anything is written under target.
    const std::string program = printMilProgram(spec.program);
    try {
        replaceFolder(target, [&](const fs::path& bundle) {
            writeNewFile(bundle / "model.mil", program);
            writeNewFile(bundle / "metadata.json", spec.metadataJson);
            writeNewFile(bundle / "coremldata.bin", std::string_view("\xF6\x01\x00\x00", 4));
            // weights sits beside the protobuf inside Data, so a protobuf at Data/a/model.mlmodel
            // brings Data/a/weights along.
            copyWeights(packagePath, specPath.parent_path() / "weights", bundle / "weights", prefix);
        });
    } catch (const fs::filesystem_error& writeError) {
        fail(ModelError::Kind::writeFailed, prefix, writeError.what());
    }
    return target;
}

}  // namespace sonalith::ml
