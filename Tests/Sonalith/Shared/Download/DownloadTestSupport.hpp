/*
 * Shared helpers for the download tests: stream capture that still lets the action's exception
 * out, a scratch folder, whole-file read and write, and a fixture that points the networking and
 * registry code at a local registry. SetUp installs the CA file, base URL, online mode and a
 * recording sleeper before any test body runs. TearDown puts each of these back so the next test
 * starts from the defaults.
 */
#pragma once

#include "Platform/Net/HttpSession.hpp"
#include "Sonalith/ModelRegistry.hpp"
#include "Sonalith/Shared/Download/HFClient.hpp"
#include "Sonalith/Shared/Download/RetryPolicy.hpp"
#include "Support/LocalRegistry.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/StandardStreamCapture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace sonalith::downloadtest {

using testsupport::ScopedEnvironment;

// Captures the standard streams of `action` into `out`, then rethrows what the action threw
// (the streams are restored either way).
template <typename Action>
void captureInto(testing::CapturedStreams& out, Action&& action) {
    // The exception is held rather than let out of the capture lambda, so the capture can restore
    // the streams before it is rethrown.
    std::exception_ptr error;
    out = testing::captureStandardStreams([&] {
        try {
            action();
        } catch (...) {
            error = std::current_exception();
        }
    });
    if (error) std::rethrow_exception(error);
}

inline std::filesystem::path makeTempDirectory() {
    std::random_device device;
    // A random number in the name keeps separate runs from sharing a folder in most cases.
    // create_directories also accepts a folder that already exists.
    auto path = std::filesystem::temp_directory_path() / ("sonalith-download-test-" + std::to_string(device()));
    std::filesystem::create_directories(path);
    return path;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    // Parent folders are created first, so a test can write a nested side file such as a partial
    // under repo/model in one call.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A local registry the download code points at, a scratch folder, and a sleeper that
// records the retry delays instead of waiting. No token unless a test sets one.
class RegistryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        net::setExtraCaFile(registry.caFile());
        ModelRegistry::setBaseURL(registry.baseUrl());
        HFClient::setOfflineMode(false);
        // Each delay is appended instead of slept, so retry tests finish at once and can assert
        // the exact backoff. The mutex guards the vector in case the sleeper runs on another
        // thread than the test.
        RetryPolicy::setSleeper([this](double seconds, std::stop_token) {
            std::lock_guard lock(sleepMutex);
            sleeps.push_back(seconds);
        });
        scratch = makeTempDirectory();
    }

    void TearDown() override {
        // Idle connections to the local registry are closed before its address and CA file are
        // unset, so no kept-alive connection carries over into the next test.
        net::closeIdleConnections();
        RetryPolicy::resetSleeper();
        HFClient::setOfflineMode(false);
        ModelRegistry::resetBaseURL();
        net::setExtraCaFile(std::nullopt);
        // Passing an error_code keeps a leftover file that cannot be removed from throwing out of
        // TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    }

    // Returns a copy taken under the lock, so the caller gets a stable snapshot even if a retry
    // thread is still recording.
    std::vector<double> recordedSleeps() {
        std::lock_guard lock(sleepMutex);
        return sleeps;
    }

    ScopedEnvironment token1{"HF_TOKEN", std::nullopt};
    ScopedEnvironment token2{"HUGGING_FACE_HUB_TOKEN", std::nullopt};
    ScopedEnvironment token3{"HUGGINGFACEHUB_API_TOKEN", std::nullopt};
    testsupport::LocalRegistry registry;
    std::filesystem::path scratch;
    std::mutex sleepMutex;
    std::vector<double> sleeps;
};

}  // namespace sonalith::downloadtest
