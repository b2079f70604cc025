/*
 * Walks protobuf wire format as a cursor over a borrowed byte span. next() decodes one field key;
 * the caller must then consume that field with exactly one typed accessor or skip() before calling
 * next() again, because each accessor moves pos_ past the payload. message() returns a child
 * reader over a length-delimited field's bytes with the same source name, and the parent has
 * already moved past those bytes. Every bound and format error goes through fail(), which throws a
 * malformed ModelError.
 */
#include "Platform/ModelRuntime/Formats/ProtoReader.hpp"

#include "Platform/ModelRuntime/ModelError.hpp"

namespace sonalith::ml {

ProtoReader::ProtoReader(std::span<const uint8_t> bytes, std::string_view source) : bytes_(bytes), source_(source) {}

void ProtoReader::fail(const std::string& problem) const {
    throw ModelError(ModelError::Kind::malformed, std::string(source_) + ": " + problem);
}

// Base-128 little-endian: each byte adds its low 7 bits at the next shift, and a clear high bit
// ends the value, so 0xAC 0x02 gives 0x2C + (2 << 7) = 300.
uint64_t ProtoReader::readVarint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
        if (pos_ >= bytes_.size()) fail("truncated varint");
        const uint8_t byte = bytes_[pos_++];
        // At shift 63 only bit 0 of the byte still fits in 64 bits, so any of the bits in 0x7E
        // would be lost; a continuation bit here runs the loop out and fails below.
        if (shift == 63 && (byte & 0x7E)) fail("varint longer than 64 bits");
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return value;
    }
    fail("varint longer than 10 bytes");
}

bool ProtoReader::next() {
    if (pos_ >= bytes_.size()) return false;
    const uint64_t key = readVarint();
    // The key packs the field number above three wire-type bits: key 0x12 is field 2, type 2.
    const uint64_t type = key & 7;
    // Field numbers must lie between 1 and 2^29 - 1.
    if (key >> 3 == 0 || key >> 3 > 0x1FFFFFFF) fail("invalid field number");
    if (type == 3 || type == 4) fail("group fields are not supported");
    if (type != 0 && type != 1 && type != 2 && type != 5) fail("unknown wire type " + std::to_string(type));
    field_ = static_cast<uint32_t>(key >> 3);
    wireType_ = static_cast<WireType>(type);
    return true;
}

void ProtoReader::expect(WireType type) {
    if (wireType_ != type) {
        fail("field " + std::to_string(field_) + " has wire type " + std::to_string(static_cast<int>(wireType_)) +
             ", expected " + std::to_string(static_cast<int>(type)));
    }
}

uint64_t ProtoReader::varint() {
    expect(WireType::varint);
    return readVarint();
}

uint32_t ProtoReader::fixed32() {
    expect(WireType::fixed32);
    // pos_ never exceeds the size, so this subtraction cannot wrap.
    if (bytes_.size() - pos_ < 4) fail("truncated fixed32");
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(bytes_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return value;
}

uint64_t ProtoReader::fixed64() {
    expect(WireType::fixed64);
    if (bytes_.size() - pos_ < 8) fail("truncated fixed64");
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(bytes_[pos_ + i]) << (8 * i);
    pos_ += 8;
    return value;
}

std::span<const uint8_t> ProtoReader::bytes() {
    expect(WireType::lengthDelimited);
    const uint64_t length = readVarint();
    // Comparing against the remaining count rather than computing pos_ + length keeps a huge
    // declared length from overflowing.
    if (length > bytes_.size() - pos_) fail("field " + std::to_string(field_) + " runs past the end of its message");
    // The result views the reader's buffer without copying, so it is valid only while the bytes
    // given to the constructor are.
    const auto value = bytes_.subspan(pos_, static_cast<size_t>(length));
    pos_ += static_cast<size_t>(length);
    return value;
}

std::string ProtoReader::string() {
    const auto value = bytes();
    return {reinterpret_cast<const char*>(value.data()), value.size()};
}

ProtoReader ProtoReader::message() { return ProtoReader(bytes(), source_); }

void ProtoReader::skip() {
    // next() has already rejected groups and unknown types, so these four cases cover every wire
    // type it lets through.
    switch (wireType_) {
    case WireType::varint: readVarint(); break;
    case WireType::fixed64: fixed64(); break;
    case WireType::fixed32: fixed32(); break;
    case WireType::lengthDelimited: bytes(); break;
    }
}

std::vector<uint64_t> ProtoReader::varints() {
    // A non-packed element arrives as its own field, so callers gather a repeated field by
    // appending the result of each call.
    if (wireType_ != WireType::lengthDelimited) return {varint()};
    ProtoReader run(bytes(), source_);
    std::vector<uint64_t> values;
    while (run.pos_ < run.bytes_.size()) values.push_back(run.readVarint());
    return values;
}

std::vector<uint32_t> ProtoReader::fixed32s() {
    if (wireType_ != WireType::lengthDelimited) return {fixed32()};
    const auto run = bytes();
    // For example, a 12-byte run holds 3 values, while a 10-byte run fails.
    if (run.size() % 4 != 0) fail("packed fixed32 field of " + std::to_string(run.size()) + " bytes");
    // The vector starts zeroed, which the OR-assembly below relies on.
    std::vector<uint32_t> values(run.size() / 4);
    for (size_t i = 0; i < values.size(); ++i) {
        for (int b = 0; b < 4; ++b) values[i] |= static_cast<uint32_t>(run[4 * i + b]) << (8 * b);
    }
    return values;
}

std::vector<uint64_t> ProtoReader::fixed64s() {
    if (wireType_ != WireType::lengthDelimited) return {fixed64()};
    const auto run = bytes();
    if (run.size() % 8 != 0) fail("packed fixed64 field of " + std::to_string(run.size()) + " bytes");
    std::vector<uint64_t> values(run.size() / 8);
    for (size_t i = 0; i < values.size(); ++i) {
        for (int b = 0; b < 8; ++b) values[i] |= static_cast<uint64_t>(run[8 * i + b]) << (8 * b);
    }
    return values;
}

}  // namespace sonalith::ml
