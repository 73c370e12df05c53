/*
 * Reads and clears one secret-store entry through `secret-tool`, and lets one test at a time use
 * it: a SecretStoreLease holds an exclusive file lock, and empties the entry on taking it and
 * before giving it back.
 */
#include "support/settings_support.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/temp_folder.hpp"

namespace lumra::test {
namespace {

constexpr const char* entry_attributes = "application dev.lumra.ide entry openrouter_api_key";

}  // namespace

std::optional<std::string> stored_key() {
  auto found = run_shell(std::string("secret-tool lookup ") + entry_attributes + " 2>/dev/null");
  if (found.status != 0) return std::nullopt;
  return found.out;
}

void clear_stored_key() { run_shell(std::string("secret-tool clear ") + entry_attributes + " 2>/dev/null"); }

bool SecretStoreLease::available() { return std::getenv("LUMRA_IN_SESSION") != nullptr; }

SecretStoreLease::SecretStoreLease() {
  fd_ = ::open("/tmp/lumra-secret-store-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot take the secret-store test lock");
  clear_stored_key();
}

SecretStoreLease::~SecretStoreLease() {
  // Clearing after the close could erase what the next holder has just stored.
  clear_stored_key();
  ::close(fd_);
}

}  // namespace lumra::test
