#pragma once

#include "Platform/Net/HttpSession.hpp"
#include "Platform/Base/SonalithError.hpp"

#include <optional>
#include <string>

namespace sonalith {

// A registry address that does not parse as a URL.
class ModelRegistryError : public SonalithError {
public:
    enum class Kind { invalidURL };

    static ModelRegistryError invalidURL(std::string text);  // "Invalid URL construction: " + text

    Kind kind;
    std::string text;

private:
    ModelRegistryError(Kind kind, std::string text, const std::string& message);
};

// The model registry's base address, the URLs built from it, and the proxies of the process.
//
// The base address is the one set in code, else the environment's "REGISTRY_URL", else
// "MODEL_REGISTRY_URL" (a variable that is present counts even when empty), else the public
// registry. It is read anew by every URL builder and may be set from any thread at any time;
// a request already built keeps the address it was built with. The builders join texts
// unchanged (callers percent-encode paths) and throw ModelRegistryError when the result does
// not parse as a URL.
class ModelRegistry {
public:
    static constexpr const char* publicBaseURL = "https://huggingface.co";

    static std::string baseURL();
    static void setBaseURL(std::string url);
    // Forgets the address set in code, so the environment decides again.
    static void resetBaseURL();

    static std::string resolveModel(const std::string& repo, const std::string& path);   // base/repo/resolve/main/path
    static std::string apiModels(const std::string& repo, const std::string& path);      // base/api/models/repo/path
    static std::string apiDatasets(const std::string& repo, const std::string& path);    // base/api/datasets/repo/path
    static std::string resolveDataset(const std::string& repo, const std::string& path); // base/datasets/repo/resolve/main/path
    static std::string resolveDatasetBase(const std::string& repo);                      // never throws

    // Proxies from "https_proxy" and "http_proxy" (exact lower-case names); none when neither
    // gives a usable host and port. Each value must name a host and an explicit port; a bad
    // one is logged (without its credentials) and ignored.
    static std::optional<net::SessionConfiguration> configureProxySettings();
    // One proxy value of type "HTTPS" or "HTTP", merged into `settings`.
    static void parseProxyURL(const std::string& text, const std::string& type, net::SessionConfiguration& settings);
    // The proxy text with any user name and password replaced by "***".
    static std::string redactedProxyText(const std::string& text);
};

}  // namespace sonalith
