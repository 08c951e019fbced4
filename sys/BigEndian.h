// Big-endian loads and stores, the byte order of the wire formats we speak.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

namespace sys {

inline std::uint16_t load_be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
inline std::uint32_t load_be32(const std::uint8_t* p) {
  // Each byte is widened to unsigned first; shifting a promoted int by 24 could reach its sign
  // bit.
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline std::uint64_t load_be64(const std::uint8_t* p) {
  // The high word comes first. Reading byte by byte makes the result independent of host order and
  // of p's alignment.
  return (std::uint64_t(load_be32(p)) << 32) | load_be32(p + 4);
}
inline double load_be_double(const std::uint8_t* p) { return std::bit_cast<double>(load_be64(p)); }

inline void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  // The cast keeps the low eight bits: for 0x12345678 the shift gives 0x1234 and 0x34 is stored.
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}
inline void store_be64(std::uint8_t* p, std::uint64_t v) {
  store_be32(p, std::uint32_t(v >> 32));
  store_be32(p + 4, std::uint32_t(v));
}
inline void store_be_double(std::uint8_t* p, double v) { store_be64(p, std::bit_cast<std::uint64_t>(v)); }

}  // namespace sys
