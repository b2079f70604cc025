#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kest {

// Where a telephone-number candidate lies in a line of text, in UTF-8 bytes.
struct DetectedRange {
    std::size_t byteOffset = 0;
    std::size_t byteLength = 0;
};

// Proposes telephone-number candidates in one line of text, in text order. The picker's own
// rules decide afterwards which candidates it offers, so a detector may propose generously.
class PhoneNumberDetector {
public:
    virtual ~PhoneNumberDetector() = default;
    virtual std::vector<DetectedRange> detect(const std::string& lineText) const = 0;
};

// The detector over libphonenumber's matcher at its most lenient level (possible numbers).
// Numbers written without a country code are read as numbers of `regionCode`.
class LibPhoneNumberDetector : public PhoneNumberDetector {
public:
    explicit LibPhoneNumberDetector(std::string regionCode = defaultRegion());
    std::vector<DetectedRange> detect(const std::string& lineText) const override;

    // The country of the user's locale (LC_ALL, else LC_MESSAGES, else LANG), else "US".
    static std::string defaultRegion();

private:
    std::string regionCode_;
};

}  // namespace kest
