/*
 * Writes the real-size fp32 Parakeet TDT decoder and joint bundles through the shared test support
 * writers and loads each one as a model.
 */
#include "RealSizeTdtModels.hpp"

#include "Support/ParakeetRealSizeSet.hpp"

namespace sonalith::benchsupport {

std::shared_ptr<ml::Model> realSizeDecoder(const std::filesystem::path& bundle, std::mt19937& random) {
    return ml::Model::load(testsupport::writeRealSizeDecoder(bundle, "fp32", random));
}

std::shared_ptr<ml::Model> realSizeJoint(const std::filesystem::path& bundle, std::mt19937& random) {
    return ml::Model::load(testsupport::writeRealSizeJoint(bundle, "fp32", random, false));
}

}  // namespace sonalith::benchsupport
