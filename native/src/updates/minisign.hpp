#pragma once
// Detached minisign signatures (Ed25519) over a downloaded package, checked against
// the release public key and bound to the version the feed announced.
#include <expected>
#include <string>
#include <string_view>

#include "platform/fd.hpp"

namespace lumra::updates {

struct SignatureCheck {
  std::string_view pubkey;     // Base64 of a minisign public-key file
  std::string_view signature;  // Base64 of a minisign signature file
  std::string_view announced;  // the release's version text
  bool require_signed_version = true;
};

// Nothing when every step passed, else the first failure's text.
std::expected<void, std::string> verify_package(std::string_view package, const SignatureCheck& check);

// The same for a package in a file, never read into memory whole: its hash is
// taken piece by piece, and a legacy signature over the bytes themselves reads a
// read-only mapping of it.
std::expected<void, std::string> verify_package(const platform::Fd& package, const SignatureCheck& check);

}  // namespace lumra::updates
