#include "screen-call/TesseractTextRecognizer.hpp"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <omp.h>

#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include "screen-call/ScreenCallError.hpp"

namespace kest {
namespace {

// Screens and the test picture are drawn at about this density; telling the engine avoids its
// guess and the warning that comes with it.
constexpr int screenDotsPerInch = 96;

struct PixelBox {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// Tesseract counts pixels from the top-left corner; the picker's boxes are normalised with the
// origin at the lower left.
NormalizedRect normalized(const PixelBox& box, int width, int height) {
    const double w = width;
    const double h = height;
    return {box.left / w, 1.0 - box.bottom / h, (box.right - box.left) / w,
            (box.bottom - box.top) / h};
}

PixelBox boxAt(const tesseract::ResultIterator& it, tesseract::PageIteratorLevel level) {
    PixelBox box;
    it.BoundingBox(level, &box.left, &box.top, &box.right, &box.bottom);
    return box;
}

std::string takeText(char* text) {
    const std::unique_ptr<char[]> owned(text);
    return owned ? std::string(owned.get()) : std::string();
}

// Appends the symbols of the iterator's current word to the candidate; leaves the iterator on
// the word's last symbol.
void readWord(tesseract::ResultIterator& it, int width, int height, TextCandidate& line) {
    do {
        const std::string symbol = takeText(it.GetUTF8Text(tesseract::RIL_SYMBOL));
        if (symbol.empty()) continue;
        line.glyphs.push_back({line.string.size(), symbol.size(),
                               normalized(boxAt(it, tesseract::RIL_SYMBOL), width, height)});
        line.string += symbol;
    } while (!it.IsAtFinalElement(tesseract::RIL_WORD, tesseract::RIL_SYMBOL) &&
             it.Next(tesseract::RIL_SYMBOL));
}

TextObservation readLine(tesseract::ResultIterator& it, int width, int height) {
    TextObservation observation;
    observation.box = normalized(boxAt(it, tesseract::RIL_TEXTLINE), width, height);
    TextCandidate line;
    line.confidence = it.Confidence(tesseract::RIL_TEXTLINE) / 100.0F;
    do {
        if (!line.string.empty()) line.string += ' ';
        readWord(it, width, height, line);
    } while (!it.IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD) &&
             it.Next(tesseract::RIL_WORD));
    if (!line.string.empty()) observation.candidates.push_back(std::move(line));
    return observation;
}

}  // namespace

TesseractTextRecognizer::TesseractTextRecognizer(std::string dataPath)
    : dataPath_(std::move(dataPath)) {}

std::string TesseractTextRecognizer::defaultDataPath() {
    const char* prefix = std::getenv("TESSDATA_PREFIX");
    if (prefix != nullptr && *prefix != '\0') return prefix;
    return "/usr/share/tesseract-ocr/5/tessdata";
}

std::vector<TextObservation> TesseractTextRecognizer::recognize(const QImage& picture) const {
    if (picture.isNull() || picture.width() <= 0 || picture.height() <= 0) {
        throw ScreenCallError::unusablePicture();
    }
    const QImage gray = picture.convertToFormat(QImage::Format_Grayscale8);

    if (!std::filesystem::is_regular_file(std::filesystem::path(dataPath_) / "eng.traineddata")) {
        throw ScreenCallError::recognizerUnavailable(dataPath_);
    }
    // The engine asks OpenMP for a fixed number of workers, which spin while they wait; on a busy
    // machine that slows one picture down a hundredfold. With dynamic adjustment on and one
    // thread wanted, every team this thread starts has just this thread.
    omp_set_dynamic(1);
    omp_set_num_threads(1);
    tesseract::TessBaseAPI api;
    // The engine's diagnostics would otherwise land on standard error, which the picker keeps
    // silent.
    std::vector<std::string> names{"load_system_dawg", "load_freq_dawg", "debug_file"};
    std::vector<std::string> values{"0", "0", "/dev/null"};
    if (api.Init(dataPath_.c_str(), "eng", tesseract::OEM_DEFAULT, nullptr, 0, &names, &values,
                 false) != 0) {
        throw ScreenCallError::recognizerUnavailable(dataPath_);
    }
    api.SetImage(gray.constBits(), gray.width(), gray.height(), 1,
                 static_cast<int>(gray.bytesPerLine()));
    api.SetSourceResolution(screenDotsPerInch);
    if (api.Recognize(nullptr) != 0) {
        throw ScreenCallError::recognitionFailed("the engine could not read the picture");
    }

    std::vector<TextObservation> observations;
    const std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it || it->Empty(tesseract::RIL_TEXTLINE)) return observations;
    do {
        if (it->Empty(tesseract::RIL_WORD)) continue;
        observations.push_back(readLine(*it, gray.width(), gray.height()));
    } while (it->Next(tesseract::RIL_TEXTLINE));
    return observations;
}

}  // namespace kest
