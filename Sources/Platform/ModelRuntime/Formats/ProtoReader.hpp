#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith::ml {

// A reader of protobuf wire format (varint, fixed32, fixed64, length-delimited), enough to
// walk a message field by field without generated code. Every read is bounds-checked; a
// malformed buffer throws ModelError(malformed) "<source>: <problem>".
class ProtoReader {
public:
    enum class WireType : uint8_t { varint = 0, fixed64 = 1, lengthDelimited = 2, fixed32 = 5 };

    ProtoReader(std::span<const uint8_t> bytes, std::string_view source);

    // Advances to the next field; false at the end of the message.
    bool next();
    uint32_t field() const { return field_; }
    WireType wireType() const { return wireType_; }

    uint64_t varint();                       // the current field as a varint
    int64_t signedVarint() { return static_cast<int64_t>(varint()); }
    uint32_t fixed32();
    uint64_t fixed64();
    std::span<const uint8_t> bytes();        // the current length-delimited field
    std::string string();
    ProtoReader message();                   // the current field as a nested message
    void skip();                             // skips the current field

    // A repeated scalar field, written packed (one length-delimited run) or as one element.
    std::vector<uint64_t> varints();
    std::vector<uint32_t> fixed32s();
    std::vector<uint64_t> fixed64s();

    std::string_view source() const { return source_; }
    std::span<const uint8_t> remaining() const { return bytes_.subspan(pos_); }
    [[noreturn]] void fail(const std::string& problem) const;

private:
    uint64_t readVarint();
    void expect(WireType type);

    std::span<const uint8_t> bytes_;
    std::string_view source_;
    size_t pos_ = 0;
    uint32_t field_ = 0;
    WireType wireType_ = WireType::varint;
};

}  // namespace sonalith::ml
