#pragma once
// A text's bytes sixteen at a time: which of a block need work, and copying up to
// the first that does. The JSON writer and the page's raw text both scan megabytes
// this way (byte by byte was most of the time of a large reply).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lumra::byte_blocks {

// The compiler's vectors are plain SSE2 on x86-64.
using Block = unsigned char __attribute__((vector_size(16)));
inline constexpr std::size_t block = sizeof(Block);
static_assert(std::endian::native == std::endian::little, "Hits reads a block's first bytes from the low bits");

inline Block load_block(const unsigned char* p) {
  Block bytes;
  std::memcpy(&bytes, p, block);
  return bytes;
}

// Which of a block's bytes were found, as 0xFF bytes in two words (first bytes
// in the low bits of `low`: the machine is little-endian).
struct Hits {
  std::uint64_t low, high;
  explicit operator bool() const { return (low | high) != 0; }
  // A multiply adds up the bytes' low bits (the machine may have no popcount).
  std::size_t count() const {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    return static_cast<std::size_t>((((low & ones) * ones) >> 56) + (((high & ones) * ones) >> 56));
  }
  std::size_t first() const {
    return low ? static_cast<std::size_t>(__builtin_ctzll(low)) / 8
               : 8 + static_cast<std::size_t>(__builtin_ctzll(high)) / 8;
  }
};

// The result of comparing a block, as Hits.
template <typename Mask>
inline Hits hits_of(Mask mask) {
  Hits out;
  std::memcpy(&out.low, &mask, 8);
  std::memcpy(&out.high, reinterpret_cast<const char*>(&mask) + 8, 8);
  return out;
}

// Copies the bytes from `p` on, whole blocks at a time, up to the first that
// `hits_in` finds: true there, false once less than a block is left. Each block is
// stored whole and what follows its plain start is written over, so the output must
// have at least as many bytes left as the input.
template <typename Find>
inline bool copy_to_hit(char*& out, const unsigned char*& p, const unsigned char* end, Find hits_in) {
  while (static_cast<std::size_t>(end - p) >= block) {
    Block bytes = load_block(p);
    std::memcpy(out, &bytes, block);
    Hits hits = hits_in(bytes);
    std::size_t plain = hits ? hits.first() : block;
    out += plain;
    p += plain;
    if (hits) return true;
  }
  return false;
}

// The length of the character whose valid UTF-8 sequence starts with `lead`.
constexpr int sequence_length(unsigned char lead) { return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0x80 ? 2 : 1; }

}  // namespace lumra::byte_blocks
