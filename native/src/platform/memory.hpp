#pragma once
// Buffers of megabytes (a file's text, a reply made of it) are written once, right
// after they are allocated. Each first touch of a page is a fault, and on some
// machines a fault costs as much as copying the page dozens of times; with huge
// pages a 20 MB buffer faults ten times instead of five thousand.
//
//   std::string text;
//   text.reserve(size);
//   platform::prefer_huge_pages(text.data(), text.capacity());   // before writing
#include <cstddef>

namespace lumra::platform {

// Asks the kernel to back the whole pages of [data, data + size) with huge pages
// where it can. Only a hint: smaller buffers and kernels that decline are left as
// they are.
void prefer_huge_pages(void* data, std::size_t size) noexcept;

}  // namespace lumra::platform
