#pragma once

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.hpp"

#include <memory>

namespace sonalith::ml {
class Model;
}

namespace sonalith {

class NemotronMultilingualTokenizer;

// One loaded multilingual variant that any number of recognisers adopt
// (`StreamingNemotronMultilingualAsrManager::loadFromShared`). Made only by `preloadShared`.
// Immutable: copies share the model objects, the tokenizer and the configuration, which are
// safe to use from several threads at once; every per-stream buffer belongs to the recogniser.
//
// Invariants: a decode path exists (a fused model, or both bare models); at most one fused
// model; a batched joint comes with both bare models; the tokenizer knows the metadata's tags.
struct SharedNemotronMultilingualModels {
    std::shared_ptr<const ml::Model> encoder;
    std::shared_ptr<const ml::Model> decoder;
    std::shared_ptr<const ml::Model> joint;
    std::shared_ptr<const ml::Model> decoderJoint;
    std::shared_ptr<const ml::Model> decoderJointArgmax;
    std::shared_ptr<const ml::Model> decoderJointNoEncProj;
    std::shared_ptr<const ml::Model> jointNoEncProjBatched;
    bool encoderIsStateful = false;
    NemotronMultilingualStreamingConfig config;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    ml::ModelConfiguration mlConfiguration;
};

}  // namespace sonalith
