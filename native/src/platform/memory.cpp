#include "platform/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace lumra::platform {

namespace {
// Below this a buffer holds too few huge pages for the hint to matter.
constexpr std::size_t worth_hinting = std::size_t{4} << 20;
}  // namespace

void prefer_huge_pages(void* data, std::size_t size) noexcept {
  if (size < worth_hinting) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace lumra::platform
