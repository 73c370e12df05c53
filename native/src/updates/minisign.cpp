/*
 * Checks a detached minisign signature over a package and ties it to the announced version. Both
 * `verify_package` overloads first run `read_check`, which parses the key and signature files and
 * matches their key ids. They then hand `finish_check` either the package bytes or their
 * BLAKE2b-512 hash, as the signature's algorithm letters demand. Two Ed25519 signatures have to
 * verify before the version in the trusted comment is compared. The first failure ends the check
 * and its text is returned; nothing is kept between calls.
 */
#include "updates/minisign.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/json_writer.hpp"
#include "platform/utf8.hpp"
#include "updates/version.hpp"

namespace lumra::updates {
namespace {

using Bytes = std::string;
using Failure = std::unexpected<std::string>;

constexpr std::string_view invalid_encoding = "Invalid encoding in minisign data";
constexpr std::string_view unsupported_algorithm = "This signature algorithm is not supported by this implementation";
constexpr std::string_view verification_failed = "The signature verification failed";
// The space at the end is part of the match, and the whole prefix is cut off before the comment is
// verified.
constexpr std::string_view trusted_prefix = "trusted comment: ";

bool base64_symbol(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard alphabet with canonical padding; the message names the first fault.
std::expected<Bytes, std::string> decode_base64(std::string_view text) {
  // Four symbols make three bytes, and the extra 3 leave room for an incomplete last group and for
  // empty text. A 56-symbol key line gets 45 bytes, of which 42 are used.
  Bytes out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  // No characters to ignore and no end pointer are passed, so a line break or anything after the
  // padding fails the decoding instead of being skipped.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0) {
    out.resize(length);
    return out;
  }
  // Reached only after the decoder refused, to find a reason for the message. "QUJD" followed by a
  // newline gives "Invalid symbol 10, offset 4."; text made up of valid symbols and "=" is
  // reported as bad padding.
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!base64_symbol(c) && c != '=')
      return Failure("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) + ".");
  }
  return Failure("Invalid padding");
}

// Base64 of a UTF-8 text file.
std::expected<std::string, std::string> decode_text_file(std::string_view base64, std::string_view what) {
  auto bytes = decode_base64(base64);
  if (!bytes) return bytes;
  if (!platform::valid_utf8(*bytes))
    return Failure("the " + std::string(what) + " " + compact(Json(std::string(base64))) +
                   " does not decode to UTF-8 text");
  return bytes;
}

// The views point into `text`, which has to outlive them. There is at least one line, even for
// empty text, and a final newline adds an empty last one: "a\nb\n" gives "a", "b" and "". Line
// ends of "\r\n" lose both characters.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// A Base64 field of a minisign file that must hold exactly `size` bytes.
std::expected<Bytes, std::string> fixed_field(std::string_view base64, size_t size) {
  auto bytes = decode_base64(base64);
  // A decoding fault and a wrong length give the same message; the detail from `decode_base64` is
  // dropped. Callers cut the result at fixed offsets, so the exact size has to hold here.
  if (!bytes || bytes->size() != size) return Failure(std::string(invalid_encoding));
  return bytes;
}

// The case of the second letter matters: "Ed" signs the package bytes, "ED" their hash.
bool known_algorithm(std::string_view algorithm) { return algorithm == "Ed" || algorithm == "ED"; }

struct PublicKey {
  Bytes key_id;  // 8 bytes
  Bytes key;     // 32 bytes
};

std::expected<PublicKey, std::string> read_public_key(std::string_view file) {
  auto lines = lines_of(file);
  // A single line is taken as the key itself; with more lines the first is a comment and is not
  // looked at. The field is 2 algorithm letters, 8 bytes of key id and a 32-byte key, 42 bytes in
  // all.
  auto raw = fixed_field(lines.size() > 1 ? lines[1] : lines[0], 2 + 8 + crypto_sign_PUBLICKEYBYTES);
  if (!raw) return std::unexpected(raw.error());
  // The key's letters only have to be known. Whether the package is hashed depends on the
  // signature's letters alone, so an "Ed" key goes with an "ED" signature.
  if (!known_algorithm(raw->substr(0, 2))) return Failure(std::string(unsupported_algorithm));
  return PublicKey{raw->substr(2, 8), raw->substr(10)};
}

struct Signature {
  bool prehashed;  // "ED": over the BLAKE2b-512 hash of the package
  Bytes key_id;
  Bytes signature;  // 64 bytes
  std::string trusted_comment;
  Bytes global_signature;  // over `signature` and the trusted comment
};

std::expected<Signature, std::string> read_signature(std::string_view file) {
  auto lines = lines_of(file);
  if (lines.size() < 4 || !lines[2].starts_with(trusted_prefix)) return Failure(std::string(invalid_encoding));
  auto raw = fixed_field(lines[1], 2 + 8 + crypto_sign_BYTES);
  if (!raw) return std::unexpected(raw.error());
  auto global = fixed_field(lines[3], crypto_sign_BYTES);
  if (!global) return std::unexpected(global.error());
  auto algorithm = raw->substr(0, 2);
  if (!known_algorithm(algorithm)) return Failure(std::string(unsupported_algorithm));
  // The comment is stored without its prefix because the global signature covers only the text
  // after it.
  return Signature{algorithm == "ED", raw->substr(2, 8), raw->substr(10),
                   std::string(lines[2].substr(trusted_prefix.size())), std::move(*global)};
}

// Lengths of signature and key are not passed on: libsodium reads 64 and 32 bytes from the
// pointers. The strings must have those sizes, which `fixed_field` ensured while parsing.
bool ed25519_valid(std::string_view signature, std::string_view message, std::string_view key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

Bytes blake2b_512(std::string_view bytes) {
  Bytes hash(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
  return hash;
}

// Gives the same hash as the overload above, since both use no key and a 64-byte output. Reading
// with `pread` from its own offset makes the result independent of the descriptor's position and
// leaves that position alone.
std::expected<Bytes, std::string> blake2b_512(const platform::Fd& file) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::string buffer(1 << 20, '\0');
  for (off_t at = 0;;) {
    ssize_t n = ::pread(file.get(), buffer.data(), buffer.size(), at);
    // `at` has not moved, so an interrupted read is repeated for the same range and no byte is
    // hashed twice.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure(platform::os_error_text(errno));
    if (n == 0) break;
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()), static_cast<size_t>(n));
    at += n;
  }
  Bytes hash(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(hash.data()), hash.size());
  return hash;
}

// A whole file mapped read-only while it lives.
class Mapping {
 public:
  static std::expected<Mapping, std::string> of(const platform::Fd& file) {
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return Failure(platform::os_error_text(errno));
    Mapping mapping;
    // `mmap` refuses a length of zero, so an empty file becomes an empty view, which the
    // destructor does not unmap.
    if (info.st_size == 0) return mapping;
    void* bytes = ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (bytes == MAP_FAILED) return Failure(platform::os_error_text(errno));
    mapping.bytes_ = {static_cast<const char*>(bytes), static_cast<size_t>(info.st_size)};
    return mapping;
  }
  // The source is left empty; otherwise both destructors would unmap the same range.
  Mapping(Mapping&& other) noexcept : bytes_(std::exchange(other.bytes_, {})) {}
  Mapping& operator=(Mapping&&) = delete;
  ~Mapping() {
    if (!bytes_.empty()) ::munmap(const_cast<char*>(bytes_.data()), bytes_.size());
  }
  std::string_view bytes() const { return bytes_; }

 private:
  Mapping() = default;
  std::string_view bytes_;
};

// Returns the first tab-separated field that starts with "version:". For
// "timestamp:1\tversion:1.2.3" the first field ends at 11, the search resumes at 12 and the result
// is "1.2.3". The view points into the comment.
std::optional<std::string_view> signed_version(std::string_view trusted_comment) {
  for (size_t start = 0; start <= trusted_comment.size();) {
    // Without a further tab `find` gives `npos`, which `min` turns into the text's size; `start`
    // then passes the end and the loop stops.
    size_t end = std::min(trusted_comment.find('\t', start), trusted_comment.size());
    auto field = trusted_comment.substr(start, end - start);
    if (field.starts_with("version:")) return field.substr(8);
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<void, std::string> check_version_binding(std::string_view trusted_comment,
                                                       const SignatureCheck& check) {
  auto signed_text = signed_version(trusted_comment);
  if (!signed_text) {
    // The setting excuses only a missing version. One that is present gets compared either way.
    if (!check.require_signed_version) return {};
    return Failure(
        "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
        "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
  }
  auto signed_version = parse_release_version(*signed_text);
  auto announced = parse_release_version(check.announced);
  // Versions are compared as such when both parse; if either does not, the two texts must match
  // byte for byte.
  bool same = signed_version && announced ? same_version(*signed_version, *announced)
                                          : *signed_text == check.announced;
  if (same) return {};
  return Failure("The update was signed for version " + std::string(*signed_text) +
                 " but the update endpoint announced version " + std::string(check.announced) +
                 ". The endpoint response may have been tampered with to force installing a different release.");
}

// Holds its own strings, because the decoded files they were cut from end with `read_check`.
struct Parsed {
  PublicKey key;
  Signature signature;
};

// The steps before the package is looked at: both files read, the key ids matched.
std::expected<Parsed, std::string> read_check(const SignatureCheck& check) {
  // Has to come before other libsodium calls. Repeating it is fine: it returns 1 when already
  // initialised, and only a negative value is a failure.
  if (sodium_init() < 0) return Failure("the signature library could not be initialised");
  auto key_file = decode_text_file(check.pubkey, "public key");
  if (!key_file) return std::unexpected(key_file.error());
  auto key = read_public_key(*key_file);
  if (!key) return std::unexpected(key.error());
  auto signature_file = decode_text_file(check.signature, "signature");
  if (!signature_file) return std::unexpected(signature_file.error());
  auto signature = read_signature(*signature_file);
  if (!signature) return std::unexpected(signature.error());
  // The ids are mere labels that allow a clearer message for the wrong key; the proof is left to
  // `finish_check`.
  if (signature->key_id != key->key_id)
    return Failure("The signature was created with a different key than the one provided");
  return Parsed{std::move(*key), std::move(*signature)};
}

// `message`: the package, or its hash for a prehashed signature.
std::expected<void, std::string> finish_check(const Parsed& parsed, std::string_view message,
                                              const SignatureCheck& check) {
  const Signature& signature = parsed.signature;
  // The first signature covers the message, the second covers the first signature followed by the
  // trusted comment. Both must hold before the comment's version means anything, so the version
  // check comes last.
  if (!ed25519_valid(signature.signature, message, parsed.key.key) ||
      !ed25519_valid(signature.global_signature, signature.signature + signature.trusted_comment, parsed.key.key))
    return Failure(std::string(verification_failed));
  return check_version_binding(signature.trusted_comment, check);
}

}  // namespace

std::expected<void, std::string> verify_package(std::string_view package, const SignatureCheck& check) {
  auto parsed = read_check(check);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->signature.prehashed) return finish_check(*parsed, blake2b_512(package), check);
  return finish_check(*parsed, package, check);
}

std::expected<void, std::string> verify_package(const platform::Fd& package, const SignatureCheck& check) {
  auto parsed = read_check(check);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->signature.prehashed) {
    auto hash = blake2b_512(package);
    if (!hash) return std::unexpected(hash.error());
    return finish_check(*parsed, *hash, check);
  }
  auto mapping = Mapping::of(package);
  if (!mapping) return std::unexpected(mapping.error());
  // `bytes()` is a view into the mapping, so `mapping` has to live until the check returns.
  return finish_check(*parsed, mapping->bytes(), check);
}

}  // namespace lumra::updates
