// Big-endian numbers, as the device protocol, SCSI command blocks and NBD carry them.
#ifndef MIRRANE_BASE_BYTE_ORDER_H_
#define MIRRANE_BASE_BYTE_ORDER_H_

#include <cstdint>

namespace mirrane::base {

// Keeps only the low 16 bits of the 32-bit value: 0x12345 is stored as 23 45.
inline void PutBigEndian16(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value);
}

inline void PutBigEndian32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

// The high half goes first, so 0x0102030405060708 is stored as the bytes 01 to 08 in that order.
inline void PutBigEndian64(std::uint8_t* out, std::uint64_t value) {
  PutBigEndian32(out, static_cast<std::uint32_t>(value >> 32));
  PutBigEndian32(out + 4, static_cast<std::uint32_t>(value));
}

inline std::uint16_t GetBigEndian16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}

inline std::uint32_t GetBigEndian32(const std::uint8_t* in) {
  // Each byte is widened to unsigned first; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

inline std::uint64_t GetBigEndian64(const std::uint8_t* in) {
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  return (std::uint64_t{GetBigEndian32(in)} << 32) | GetBigEndian32(in + 4);
}

}  // namespace mirrane::base

#endif  // MIRRANE_BASE_BYTE_ORDER_H_
