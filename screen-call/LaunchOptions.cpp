/*
 * Decides how the screen-call program starts and what it reports when it has no display. The mode
 * comes from the command-line flags and, failing those, from a boolean in a JSON properties file
 * found beside the executable through /proc/self/exe. informationPropertiesPath gives the path
 * that demoPropertyIsOn reads, and the caller can wrap that check in the callback that launchMode
 * takes. targetScreenIndex chooses the screen under the pointer, or falls back to the main screen.
 */
#include "screen-call/LaunchOptions.hpp"

#include "Platform/Base/JsonReader.hpp"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

namespace kest {
namespace {

// Compares std::string with a C string, so only an argument equal to the whole flag matches;
// "--watch=1" does not.
bool hasFlag(const std::vector<std::string>& arguments, const char* flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

}  // namespace

LaunchMode launchMode(const std::vector<std::string>& arguments,
                      const std::function<bool()>& demoProperty) {
    // Returns before demoProperty could be called, so a watch run never reads the properties.
    if (hasFlag(arguments, "--watch")) return LaunchMode::watch;
    // The || short-circuits, so "--demo" spares the callback, and an empty std::function counts as
    // false and is never called.
    const bool demo = hasFlag(arguments, "--demo") || (demoProperty && demoProperty());
    // The demonstration answer is already worked out here, so demoProperty may have been called
    // even when "--self-test" now decides the mode.
    if (hasFlag(arguments, "--self-test")) return LaunchMode::selfTest;
    return demo ? LaunchMode::demonstration : LaunchMode::normal;
}

std::filesystem::path informationPropertiesPath() {
    std::error_code error;
    // Works only where /proc/self/exe exists. On any error the path is empty, and demoPropertyIsOn
    // treats an empty path as off.
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return executable.parent_path() / "KestScreenCall.info.json";
}

bool demoPropertyIsOn(const std::filesystem::path& path) {
    if (path.empty()) return false;
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream text;
    text << file.rdbuf();
    // JSON that cannot be parsed becomes a null value, which fails the object check below and so
    // gives false.
    const nlohmann::json properties = sonalith::tryReadJson(text.str()).value_or(nlohmann::json());
    if (!properties.is_object()) return false;
    const auto entry = properties.find("OrvaneScreenCallDemo");
    // is_boolean rejects the string "true" and the number 1, so only a JSON true turns the
    // demonstration on.
    return entry != properties.end() && entry->is_boolean() && entry->get<bool>();
}

std::string statusWithoutDisplay(LaunchMode mode) {
    switch (mode) {
        case LaunchMode::watch:
            return "cancelled";
        case LaunchMode::normal:
            return "permission";
        case LaunchMode::selfTest:
        case LaunchMode::demonstration:
            break;
    }
    // Self-test and demonstration break out of the switch and report "failed"; an enum value
    // outside the listed ones does the same.
    return "failed";
}

std::optional<std::size_t> targetScreenIndex(int pointerX, int pointerY,
                                             const std::vector<ScreenFrame>& frames,
                                             std::optional<std::size_t> mainScreen) {
    // Frames are checked in order, so where frames overlap, the first one listed wins.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const ScreenFrame& f = frames[i];
        // For a frame at x = 100 with width 50, pointer x 100 through 149 are inside and 150 is
        // not. A frame of zero or negative width never holds the pointer.
        const bool holdsX = pointerX >= f.x && pointerX - f.x < f.width;
        const bool holdsY = pointerY >= f.y && pointerY - f.y < f.height;
        if (holdsX && holdsY) return i;
    }
    return mainScreen;
}

}  // namespace kest
