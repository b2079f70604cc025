/*
 * Builds the registry URLs that downloads use and reads the process's proxy settings from the
 * environment. Every URL builder reads the base address through baseURL, which looks first at an
 * address stored in code and then at two environment variables. The stored address lives in
 * function-local statics guarded by one mutex, so setBaseURL and resetBaseURL may race with the
 * builders. configureProxySettings hands each proxy variable to parseProxyURL, which fills one
 * slot of the settings and logs bad values in redacted form.
 */
#include "Sonalith/ModelRegistry.hpp"

#include "Platform/Net/Url.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

#include <cstdlib>
#include <mutex>

namespace sonalith {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

// Function-local statics are built on first use, so the lock and the stored address exist before
// any caller needs them, whatever the order of static initialisation; customBaseURL is only read
// or written while this mutex is held.
std::mutex& baseMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::string>& customBaseURL() {
    static std::optional<std::string> value;
    return value;
}

// Takes the text by value so that it can be returned unchanged or moved into the error.
std::string checked(std::string url) {
    if (!net::Url::parse(url)) throw ModelRegistryError::invalidURL(std::move(url));
    return url;
}

}  // namespace

ModelRegistryError ModelRegistryError::invalidURL(std::string text) {
    // The message is built before `text` is moved into the constructor, because after the move
    // `text` would be empty.
    const std::string message = "Invalid URL construction: " + text;
    return ModelRegistryError(Kind::invalidURL, std::move(text), message);
}

ModelRegistryError::ModelRegistryError(Kind kind, std::string text, const std::string& message)
    : SonalithError(message), kind(kind), text(std::move(text)) {}

std::string ModelRegistry::baseURL() {
    {
        std::lock_guard lock(baseMutex());
        // The lock covers only the stored address; the environment is read after it is released.
        if (customBaseURL()) return *customBaseURL();
    }
    // A variable that is present but empty returns "", and then resolveModel builds
    // "/repo/resolve/main/path", which checked may reject.
    if (const char* value = std::getenv("REGISTRY_URL")) return value;
    if (const char* value = std::getenv("MODEL_REGISTRY_URL")) return value;
    return publicBaseURL;
}

void ModelRegistry::setBaseURL(std::string url) {
    std::lock_guard lock(baseMutex());
    customBaseURL() = std::move(url);
}

void ModelRegistry::resetBaseURL() {
    std::lock_guard lock(baseMutex());
    customBaseURL().reset();
}

std::string ModelRegistry::resolveModel(const std::string& repo, const std::string& path) {
    return checked(baseURL() + "/" + repo + "/resolve/main/" + path);
}

std::string ModelRegistry::apiModels(const std::string& repo, const std::string& path) {
    return checked(baseURL() + "/api/models/" + repo + "/" + path);
}

std::string ModelRegistry::apiDatasets(const std::string& repo, const std::string& path) {
    return checked(baseURL() + "/api/datasets/" + repo + "/" + path);
}

std::string ModelRegistry::resolveDataset(const std::string& repo, const std::string& path) {
    return checked(baseURL() + "/datasets/" + repo + "/resolve/main/" + path);
}

std::string ModelRegistry::resolveDatasetBase(const std::string& repo) {
    // Unlike the other builders, this result skips checked, so a malformed base still comes back
    // as plain text.
    return baseURL() + "/datasets/" + repo + "/resolve/main";
}

std::optional<net::SessionConfiguration> ModelRegistry::configureProxySettings() {
    net::SessionConfiguration settings;
    // Each variable fills its own slot, so reading them in this order loses nothing.
    if (const char* value = std::getenv("https_proxy")) parseProxyURL(value, "HTTPS", settings);
    if (const char* value = std::getenv("http_proxy")) parseProxyURL(value, "HTTP", settings);
    if (!settings.httpsProxy && !settings.httpProxy) return std::nullopt;
    return settings;
}

void ModelRegistry::parseProxyURL(const std::string& text, const std::string& type,
                                  net::SessionConfiguration& settings) {
    const auto url = net::Url::parse(text);
    if (!url || url->host.empty() || !url->port) {
        logger().warning("Invalid " + type + " proxy URL: " + redactedProxyText(text));
        return;
    }
    // A type other than "HTTPS" or "HTTP" leaves `slot` null and returns without a log entry.
    std::optional<net::ProxyEndpoint>* slot = nullptr;
    if (type == "HTTPS") slot = &settings.httpsProxy;
    if (type == "HTTP") slot = &settings.httpProxy;
    if (slot == nullptr) return;
    logger().info("Configured " + type + " proxy: " + url->host + ":" + std::to_string(*url->port));
    *slot = net::ProxyEndpoint{url->host, *url->port};
}

std::string ModelRegistry::redactedProxyText(const std::string& text) {
    const auto schemeEnd = text.find("://");
    // With no "://", the whole text counts as the authority, so "user:pw@host:8080" is still
    // redacted.
    const std::size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const auto authorityEnd = text.find_first_of("/?#", authorityStart);
    const std::string authority = text.substr(authorityStart, authorityEnd == std::string::npos
                                                                  ? std::string::npos
                                                                  : authorityEnd - authorityStart);
    const auto at = authority.rfind('@');
    if (at == std::string::npos) return text;
    return text.substr(0, authorityStart) + "***" + text.substr(authorityStart + at);
}

}  // namespace sonalith
