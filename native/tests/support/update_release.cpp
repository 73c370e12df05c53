/*
 * Makes signed packages for tests with the `minisign` and `python3` programs, and throws their
 * standard error when they fail. A SigningKey creates a key pair without a password in its own
 * folder; signature_file() writes the bytes there, signs them and returns the signature file's
 * text. pubkey() and signature() wrap whole files, comment lines included, in base64. tar_gz()
 * builds an archive from a JSON list.
 */
#include "support/update_release.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

#include "core/json_writer.hpp"
#include "platform/process.hpp"

namespace lumra::test {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void run(platform::Command command) {
  auto ran = command.output();
  if (!ran || !ran->status.success())
    throw std::runtime_error("minisign failed: " + (ran ? ran->err : ran.error()));
}

}  // namespace

SigningKey::SigningKey() {
  run(std::move(platform::Command("minisign").args({"-G", "-W", "-p", folder_ / "key.pub", "-s", folder_ / "key.sec"})));
}

std::string SigningKey::pubkey() const { return base64(file_bytes(folder_ / "key.pub")); }

std::string SigningKey::signature_file(std::string_view bytes, std::string_view trusted_comment,
                                       bool prehashed) const {
  // Each call writes the same `package` and `package.sig`, so calls on one key must not overlap.
  put_file(folder_ / "package", bytes);
  platform::Command sign("minisign");
  sign.args({"-S", "-s", folder_ / "key.sec", "-m", folder_ / "package", "-x", folder_ / "package.sig", "-t",
             std::string(trusted_comment)});
  // The -l option asks for the legacy format, which signs the bytes themselves and not their hash.
  if (!prehashed) sign.arg("-l");
  run(std::move(sign));
  return file_bytes(folder_ / "package.sig");
}

std::string SigningKey::signature(std::string_view bytes, std::string_view trusted_comment, bool prehashed) const {
  return base64(signature_file(bytes, trusted_comment, prehashed));
}

// An entry needs only a "name": without "type" it is a regular file, and without "content" an
// empty one. Content given for a folder or link is dropped.
std::string tar_gz(const Json& entries) {
  static constexpr std::string_view script = R"(
import io, json, sys, tarfile
out = io.BytesIO()
with tarfile.open(fileobj=out, mode="w:gz") as tar:
    for e in json.loads(sys.stdin.read()):
        info = tarfile.TarInfo(e["name"])
        data = e.get("content", "").encode()
        info.type = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
                     "hardlink": tarfile.LNKTYPE}[e.get("type", "file")]
        info.linkname = e.get("target", "")
        info.mode = 0o755
        info.size = len(data) if info.type == tarfile.REGTYPE else 0
        tar.addfile(info, io.BytesIO(data) if info.type == tarfile.REGTYPE else None)
sys.stdout.buffer.write(out.getvalue())
)";
  auto made = platform::Command("/usr/bin/python3").args({"-c", std::string(script)}).input(compact(entries)).output();
  if (!made || !made->status.success()) throw std::runtime_error("tarfile failed: " + (made ? made->err : made.error()));
  return made->out;
}

unsigned permissions(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::string base64(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t n = std::min<size_t>(3, bytes.size() - i);
    unsigned chunk = 0;
    for (size_t k = 0; k < 3; ++k) chunk = (chunk << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // The n bytes present fill n + 1 digits and '=' takes the rest. For "M" (0x4D) the chunk is
    // 0x4D0000, its first digits are 19 and 16, and the result is "TQ==".
    for (size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[(chunk >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

std::string unbase64(std::string_view text) {
  std::string out;
  unsigned chunk = 0;
  int bits = 0;
  for (char c : text) {
    size_t value = alphabet.find(c);
    // Padding and line breaks are skipped like any other character outside the alphabet.
    if (value == std::string_view::npos) continue;
    chunk = (chunk << 6) | static_cast<unsigned>(value);
    bits += 6;
    // A byte leaves as soon as 8 bits wait. "TQ==" brings 12 bits: the upper 8 give "M", and the 4
    // left at the end are dropped. Bits pushed out at the top of `chunk` were written long before.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((chunk >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace lumra::test
