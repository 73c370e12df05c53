#pragma once
// Releases for the self-update tests: a minisign key pair made for this run
// (`minisign -G -W`), signatures made with it, and tar.gz packages.
//
//   SigningKey key;
//   std::string sig = key.signature("package bytes", "timestamp:1\tversion:0.2.0");
//   ... LUMRA_TEST_UPDATE_PUBKEY = key.pubkey() ...
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "support/temp_folder.hpp"

namespace lumra::test {

class SigningKey {
 public:
  SigningKey();
  // Base64 of the public-key file, as the manifest holds it.
  std::string pubkey() const;
  // The signature file over `bytes`; `prehashed` false signs the bytes themselves ("Ed").
  std::string signature_file(std::string_view bytes, std::string_view trusted_comment, bool prehashed = true) const;
  // Base64 of it, as a release manifest carries it.
  std::string signature(std::string_view bytes, std::string_view trusted_comment, bool prehashed = true) const;

 private:
  TempFolder folder_;
};

// A gzip-compressed tar archive (made by python3's tarfile) of entries
// {"name", "type": "file"|"dir"|"symlink"|"hardlink", "content", "target"}, in order.
std::string tar_gz(const Json& entries);

// The file's permission bits (0 when it cannot be read).
unsigned permissions(const std::string& path);

// Standard Base64 with padding, and back (the input must be valid).
std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

}  // namespace lumra::test
