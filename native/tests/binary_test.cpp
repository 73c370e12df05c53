// The rule for binary files, whole and read in pieces.
#include "fsops/binary.hpp"

#include <string>

#include <gtest/gtest.h>

namespace lumra::test {
namespace {

using fsops::binary_probe;
using fsops::marks_binary;

// The index is not checked, so `at` must lie inside `size`.
std::string nul_at(std::size_t at, std::size_t size) {
  std::string bytes(size, 'a');
  bytes[at] = '\0';
  return bytes;
}

TEST(BinaryRule, ANulAmongTheFirstBytesOfAWholeFile) {
  EXPECT_FALSE(marks_binary(""));
  EXPECT_FALSE(marks_binary(std::string(9000, 'a')));
  EXPECT_TRUE(marks_binary(std::string("ab\0", 3)));
  EXPECT_TRUE(marks_binary(nul_at(0, 9000)));
  // The probe spans offsets 0 to 8191: a NUL on the last of them counts, and one at 8192 does not.
  EXPECT_TRUE(marks_binary(nul_at(8191, 9000)));
  EXPECT_FALSE(marks_binary(nul_at(8192, 9000)));
  EXPECT_EQ(binary_probe, 8192u);
}

TEST(BinaryRule, APieceCountsUpToTheProbesEnd) {
  // 8000 + 191 = 8191, the last offset probed, while 192 lands on 8192.
  EXPECT_TRUE(marks_binary(nul_at(191, 400), 8000));
  EXPECT_FALSE(marks_binary(nul_at(192, 400), 8000));
  EXPECT_TRUE(marks_binary(std::string(1, '\0'), 8191));
  EXPECT_FALSE(marks_binary(std::string(1, '\0'), 8192));
  // Cut to 32 bits this offset would become 0, and the NUL would count.
  EXPECT_FALSE(marks_binary(std::string(1, '\0'), std::uint64_t(1) << 40));
}

}  // namespace
}  // namespace lumra::test
