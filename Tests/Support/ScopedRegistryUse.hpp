#pragma once

#include "Platform/Net/HttpSession.hpp"
#include "Sonalith/ModelRegistry.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/Download/RetryPolicy.hpp"
#include "Support/LocalRegistry.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <optional>

namespace sonalith::testsupport {

// Points the engine's downloads at a LocalRegistry for the life of the object: its certificate
// trusted, its address the registry base, online mode, no registry token, and retries that do
// not sleep. Puts the defaults back afterwards. For tests that link the download library.
class ScopedRegistryUse {
public:
    explicit ScopedRegistryUse(const LocalRegistry& registry) {
        net::setExtraCaFile(registry.caFile());
        ModelRegistry::setBaseURL(registry.baseUrl());
        ModelHub::setOfflineMode(false);
        RetryPolicy::setSleeper([](double, std::stop_token) {});
    }
    ~ScopedRegistryUse() {
        net::closeIdleConnections();
        RetryPolicy::resetSleeper();
        ModelHub::setOfflineMode(false);
        ModelRegistry::resetBaseURL();
        net::setExtraCaFile(std::nullopt);
    }
    ScopedRegistryUse(const ScopedRegistryUse&) = delete;
    ScopedRegistryUse& operator=(const ScopedRegistryUse&) = delete;

private:
    ScopedEnvironment token1_{"HF_TOKEN", nullptr};
    ScopedEnvironment token2_{"HUGGING_FACE_HUB_TOKEN", nullptr};
    ScopedEnvironment token3_{"HUGGINGFACEHUB_API_TOKEN", nullptr};
};

}  // namespace sonalith::testsupport
