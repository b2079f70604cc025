#pragma once

#include <string>
#include <vector>

#include "screen-call/TextObservation.hpp"

namespace kest {

// Text recognition with Tesseract and its English data. Each call sets up its own engine, so one
// recogniser may serve several threads. Dictionary correction is off: numbers and names must
// come out as printed, not as the nearest English word.
class TesseractTextRecognizer : public TextRecognizer {
public:
    // `dataPath` is the folder that holds "eng.traineddata".
    explicit TesseractTextRecognizer(std::string dataPath = defaultDataPath());

    // One observation per text line in reading order, with one candidate: the line's words
    // joined by single spaces, the line's confidence, and one glyph box per recognised symbol.
    // Throws ScreenCallError when the data cannot be loaded or the picture is empty.
    std::vector<TextObservation> recognize(const QImage& picture) const override;

    // TESSDATA_PREFIX when set, else Debian's folder for Tesseract 5.
    static std::string defaultDataPath();

private:
    std::string dataPath_;
};

}  // namespace kest
