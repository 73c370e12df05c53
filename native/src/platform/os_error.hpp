#pragma once
// A failed system call as the error a command answers: the system's message for
// the error number and " (os error N)".
//
//   if (::fsync(fd) != 0) return platform::os_failure(errno);
#include <expected>
#include <string>

#include "platform/fd.hpp"

namespace lumra::platform {

inline std::unexpected<std::string> os_failure(int error_number) { return std::unexpected(os_error_text(error_number)); }

}  // namespace lumra::platform
