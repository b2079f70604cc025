/*
 * Serialises each timed embedding to one ordered JSON object, with its times, both vectors and its
 * cluster. The whole array is built in memory, dumped, and written once through writeAtomically,
 * then logged at info with the count and path. Every record is complete before the write, so a
 * value that cannot be encoded stops the export before the file is touched.
 */
#include "Sonalith/Diarizer/Offline/Core/EmbeddingExport.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Sonalith/Diarizer/Core/RecordJson.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

namespace sonalith {

void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<int64_t>& assignments,
                      const std::string& path, const AppLogger& logger) {
    recordjson::OrderedJson records = recordjson::OrderedJson::array();
    for (size_t i = 0; i < embeddings.size(); ++i) {
        const TimedEmbedding& embedding = embeddings[i];
        recordjson::FieldWriter record("ExportPayload", "[" + std::to_string(i) + "].");
        record.integer("chunkIndex", embedding.chunkIndex);
        record.integer("speakerIndex", embedding.speakerIndex);
        record.integer("startFrame", embedding.startFrame);
        record.integer("endFrame", embedding.endFrame);
        record.number("startTime", embedding.startTime);
        record.number("endTime", embedding.endTime);
        record.floats("embedding256", embedding.embedding256);
        record.numbers("rho128", embedding.rho128);
        // Embeddings beyond the end of assignments are exported with cluster -1.
        record.integer("cluster", i < assignments.size() ? assignments[i] : -1);
        records.push_back(record.object());
    }
    // The single write happens only after every record has been built.
    writeAtomically(path, records.dump());
    logger.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

}  // namespace sonalith
