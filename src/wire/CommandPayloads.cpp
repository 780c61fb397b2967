/*
 * Turns the payload structs into their wire bytes and back. The u32 structs share one pair of
 * helpers that knows only word positions, so the order in which Encode lists the fields and Decode
 * picks them is the layout, and the two must change together. Decoding takes a bare pointer, so
 * the caller must provide SIZE readable bytes.
 */
#include "wire/CommandPayloads.h"

#include <cstddef>

#include "base/ByteOrder.h"

namespace tevoro {

namespace {

// N little-endian u32 words, one after the other.
template <size_t N>
std::array<uint8_t, 4 * N> EncodeWords(const std::array<uint32_t, N>& words) {
    std::array<uint8_t, 4 * N> b{};
    for (size_t i = 0; i < N; ++i) {
        StoreU32(&b[4 * i], words[i]);
    }
    return b;
}

template <size_t N>
std::array<uint32_t, N> DecodeWords(const uint8_t* bytes) {
    std::array<uint32_t, N> words{};
    for (size_t i = 0; i < N; ++i) {
        words[i] = LoadU32(&bytes[4 * i]);
    }
    return words;
}

}  // namespace

std::array<uint8_t, DeviceInfo::SIZE> DeviceInfo::Encode() const {
    // Word i fills bytes 4i to 4i + 3: eraseUnitSize, word 3, lands in bytes 12 to 15, and 4096
    // goes out as 00 10 00 00.
    return EncodeWords<4>({imageOffset, reserved4, reserved8, eraseUnitSize});
}

DeviceInfo DeviceInfo::Decode(const uint8_t* bytes16) {
    const auto w = DecodeWords<4>(bytes16);
    return {.imageOffset = w[0], .reserved4 = w[1], .reserved8 = w[2], .eraseUnitSize = w[3]};
}

std::array<uint8_t, ChecksumRequest::SIZE> ChecksumRequest::Encode() const {
    return EncodeWords<3>({regionOffset, regionLength, reserved8});
}

ChecksumRequest ChecksumRequest::Decode(const uint8_t* bytes12) {
    const auto w = DecodeWords<3>(bytes12);
    return {.regionOffset = w[0], .regionLength = w[1], .reserved8 = w[2]};
}

std::array<uint8_t, U16Answer::SIZE> U16Answer::Encode() const {
    std::array<uint8_t, SIZE> b{};
    StoreU16(b.data(), value);
    return b;
}

U16Answer U16Answer::Decode(const uint8_t* bytes2) {
    return {LoadU16(bytes2)};
}

}  // namespace tevoro
