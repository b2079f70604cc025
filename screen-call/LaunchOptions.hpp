#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kest {

enum class LaunchMode { watch, selfTest, demonstration, normal };

// The run's mode from the command line: "--watch" wins over everything, "--self-test" over the
// demonstration, and the demonstration is on with "--demo" or, only without it, when
// `demoProperty` answers true. Flags match whole arguments exactly; other arguments are ignored.
// `demoProperty` is asked only when its answer matters.
LaunchMode launchMode(const std::vector<std::string>& arguments,
                      const std::function<bool()>& demoProperty);

// The information properties of the program: the file "KestScreenCall.info.json" beside the
// executable.
std::filesystem::path informationPropertiesPath();

// Whether the information properties at `path` turn the demonstration on: only the key
// "OrvaneScreenCallDemo" holding the JSON value true does. A missing or unreadable file, malformed
// JSON, or any other value has no effect.
bool demoPropertyIsOn(const std::filesystem::path& path);

// The terminal status of a run for which the display cannot be opened: there is no screen to work
// on, and on X11 a display that cannot be opened is screen access that is not granted.
std::string statusWithoutDisplay(LaunchMode mode);

// A screen's frame in global coordinates, y downward as the toolkit reports it.
struct ScreenFrame {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The index of the first frame that holds the pointer (left and top edges inclusive, right and
// bottom edges exclusive), else `mainScreen`, which may be empty.
std::optional<std::size_t> targetScreenIndex(int pointerX, int pointerY,
                                             const std::vector<ScreenFrame>& frames,
                                             std::optional<std::size_t> mainScreen);

}  // namespace kest
