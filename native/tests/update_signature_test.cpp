/*
 * Packages are signed with keys made for the run and then verified, both from memory and from a
 * file. The tests cover the encoding of keys and signatures, the signature over the package and
 * its trusted comment, and the version named in that comment against the announced one. Keys and
 * signatures are passed as Base64 of whole minisign texts, so the helpers decode a text, edit one
 * line and encode it again. The suite shares two keys, which its tests only read.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "support/update_release.hpp"
#include "updates/minisign.hpp"

using lumra::test::base64;
using lumra::test::SigningKey;
using lumra::test::unbase64;
using lumra::updates::SignatureCheck;
using lumra::updates::verify_package;

namespace {

constexpr std::string_view package = "the new AppImage\n";
constexpr std::string_view tampered_text =
    "The update was signed for version {signed} but the update endpoint announced version {announced}. The "
    "endpoint response may have been tampered with to force installing a different release.";
constexpr std::string_view unsigned_version_text =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
    "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.";

std::string tampered(std::string_view signed_version, std::string_view announced) {
  std::string text(tampered_text);
  // The counts 8 and 11 are the lengths of "{signed}" and "{announced}" with their braces, and
  // must change along with those markers.
  text.replace(text.find("{signed}"), 8, signed_version);
  text.replace(text.find("{announced}"), 11, announced);
  return text;
}

// The defaults match a signature whose comment names version 0.2.0, so tests about keys or bytes
// need not mention versions.
std::string outcome(std::string_view bytes, std::string_view pubkey, std::string_view signature,
                    std::string_view announced = "0.2.0", bool require = true) {
  auto verified = verify_package(bytes, SignatureCheck{pubkey, signature, announced, require});
  return verified ? "ok" : verified.error();
}

// The same check over the bytes in a file, as a download leaves them.
std::string file_outcome(std::string_view bytes, std::string_view pubkey, std::string_view signature) {
  // A memory file has no name and disappears with its descriptor, so there is nothing to clean up.
  lumra::platform::Fd file(::memfd_create("package", MFD_CLOEXEC));
  if (!file || !file.write_all(bytes)) return "cannot write the package file";
  auto verified = verify_package(file, SignatureCheck{pubkey, signature, "0.2.0", true});
  return verified ? "ok" : verified.error();
}

// The signature file with line `index` (0-based) passed through `edit`.
std::string with_line(std::string file, size_t index, const std::function<std::string(std::string)>& edit) {
  size_t start = 0;
  // The text must have that many lines: past the last newline, npos + 1 wraps to 0 and the search
  // would start again at the first line.
  for (size_t i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  size_t end = file.find('\n', start);
  // The newline stays outside the replaced range, so an edit cannot join two lines. For a last
  // line without one, the count is cut to what remains.
  return file.replace(start, end - start, edit(file.substr(start, end - start)));
}

// Line 2 of a minisign file with its decoded bytes passed through `edit`.
std::string with_decoded(std::string file, const std::function<std::string(std::string)>& edit) {
  // A public key text also has its data on the second line, so this edits keys as well as
  // signatures.
  return with_line(std::move(file), 1, [&](std::string line) { return base64(edit(unbase64(line))); });
}

class UpdateSignature : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so all its tests sign with the same pair. The second key serves
  // as a valid key that did not make the signature.
  static void SetUpTestSuite() {
    key = new SigningKey;
    other_key = new SigningKey;
  }
  static void TearDownTestSuite() {
    delete key;
    delete other_key;
  }
  static SigningKey* key;
  static SigningKey* other_key;
};
SigningKey* UpdateSignature::key = nullptr;
SigningKey* UpdateSignature::other_key = nullptr;

TEST_F(UpdateSignature, BothAlgorithmsPassAndEveryTamperingFails) {
  std::string comment = "timestamp:1\tversion:0.2.0";
  std::string hashed = key->signature(package, comment);
  std::string plain = key->signature(package, comment, false);
  // The data starts with the algorithm letters, "ED" for prehashed and "Ed" for plain. In Base64
  // these begin with "RU" and "RW", so this proves that the default really is prehashed and the
  // two kinds of rows differ.
  ASSERT_NE(unbase64(hashed).find("\nRU"), std::string::npos) << "expected a prehashed signature";

  std::string flipped(package);
  // Changes the space after "the" (0x20) into "!" (0x21): one bit, with the length unchanged.
  flipped[3] ^= 1;
  // 3 << 20 is 3 MiB. The single "M" at 1 MiB makes the content uneven, so swapping or repeating
  // pieces would change the hash.
  std::string large(3 << 20, 'L');
  large[1 << 20] = 'M';
  std::string large_flipped = large;
  // Changing the very last byte shows that the end of a long file is covered too.
  large_flipped.back() ^= 1;
  std::string edited_comment = with_line(key->signature_file(package, comment), 2,
                                         [](std::string line) { return line + "0"; });
  struct Case {
    const char* name;
    std::string bytes, pubkey, signature, expected;
  } cases[] = {
      {"prehashed", std::string(package), key->pubkey(), hashed, "ok"},
      {"plain", std::string(package), key->pubkey(), plain, "ok"},
      {"CRLF lines", std::string(package), key->pubkey(),
       base64([&] {
         // Each line end gains a carriage return. It must be left out of the trusted comment,
         // since one extra byte there would break the signature over it.
         std::string file = key->signature_file(package, comment), out;
         for (char c : file) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return out;
       }()),
       "ok"},
      {"another key", std::string(package), other_key->pubkey(), hashed,
       "The signature was created with a different key than the one provided"},
      {"one package byte", flipped, key->pubkey(), hashed, "The signature verification failed"},
      {"one package byte, plain", flipped, key->pubkey(), plain, "The signature verification failed"},
      {"trusted comment", std::string(package), key->pubkey(), base64(edited_comment),
       "The signature verification failed"},
      // Read from a file in several pieces, or mapped whole.
      {"large", large, key->pubkey(), key->signature(large, comment), "ok"},
      {"large, plain", large, key->pubkey(), key->signature(large, comment, false), "ok"},
      {"large, last byte", large_flipped, key->pubkey(), key->signature(large, comment), "The signature verification failed"},
      {"large, plain, last byte", large_flipped, key->pubkey(), key->signature(large, comment, false),
       "The signature verification failed"},
      {"empty", "", key->pubkey(), key->signature("", comment), "ok"},
      {"empty, plain", "", key->pubkey(), key->signature("", comment, false), "ok"},
  };
  // Every row must give the same outcome from memory and from a file. The empty plain row is the
  // edge case for a file, as mmap refuses a length of zero.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.bytes, c.pubkey, c.signature), c.expected) << c.name;
    EXPECT_EQ(file_outcome(c.bytes, c.pubkey, c.signature), c.expected) << c.name << ", from a file";
  }
}

TEST_F(UpdateSignature, TheSignedVersionMustBeTheAnnouncedOne) {
  // Fields of the comment are separated by tabs and the first version field counts, so 0.2.0
  // followed by 0.3.0 passes. In "file:x version:0.2.0" the space does not start a new field, so
  // no version is found. Text that is not a version is reported as a mismatch, and build metadata
  // has to match. Without `require`, a comment that names no version passes.
  struct Case {
    std::string comment, announced;
    bool require;
    std::string expected;
  } cases[] = {
      {"version:0.2.0", "0.2.0", true, "ok"},
      {"timestamp:1\tversion:v0.2.0\tfile:x", "0.2.0", true, "ok"},
      {"version:0.2.0\tversion:0.3.0", "0.2.0", true, "ok"},
      {"version:0.3.0", "0.2.0", true, tampered("0.3.0", "0.2.0")},
      {"version:0.2.0+a", "0.2.0+b", true, tampered("0.2.0+a", "0.2.0+b")},
      {"version:0.2.0", "0.2.0+b", true, tampered("0.2.0", "0.2.0+b")},
      {"version:not-a-version", "0.2.0", true, tampered("not-a-version", "0.2.0")},
      {"timestamp:1\tfile:x version:0.2.0", "0.2.0", true, std::string(unsigned_version_text)},
      {"", "0.2.0", true, std::string(unsigned_version_text)},
      {"timestamp:1", "0.2.0", false, "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(package, key->pubkey(), key->signature(package, c.comment), c.announced, c.require),
              c.expected)
        << c.comment;
}

TEST_F(UpdateSignature, MalformedKeysAndSignaturesHaveTheirTexts) {
  std::string file = key->signature_file(package, "version:0.2.0");
  std::string key_file = unbase64(key->pubkey());
  // Replaces only the two algorithm letters and keeps the length, so the fault is about the
  // algorithm and not the encoding.
  auto rename_algorithm = [](std::string bytes) { return "Ex" + bytes.substr(2); };
  auto shorten = [](std::string bytes) { return bytes.substr(0, bytes.size() - 1); };
  std::string good_key = key->pubkey(), good_signature = base64(file);
  // Each row spoils one argument and keeps the other good. The symbol numbers are ASCII codes: 33
  // is "!" and 35 is "#". Cutting 4 characters from the global signature removes one whole Base64
  // group, so it still decodes but is 3 bytes short. The bytes ff fe are not valid UTF-8, and that
  // fault quotes the Base64 as it was given.
  struct Case {
    const char* name;
    std::string pubkey, signature, expected;
  } cases[] = {
      {"signature not Base64", good_key, "!!" + good_signature, "Invalid symbol 33, offset 0."},
      {"signature padding", good_key, good_signature + "=", "Invalid padding"},
      {"key not Base64", "#" + good_key, good_signature, "Invalid symbol 35, offset 0."},
      {"signature not UTF-8", good_key, base64("\xff\xfe" + file),
       "the signature \"" + base64("\xff\xfe" + file) + "\" does not decode to UTF-8 text"},
      {"short signature line", good_key, base64(with_decoded(file, shorten)), "Invalid encoding in minisign data"},
      {"short global signature", good_key, base64(with_line(file, 3, [](std::string l) { return l.substr(4); })),
       "Invalid encoding in minisign data"},
      {"no trusted comment prefix", good_key,
       base64(with_line(file, 2, [](std::string l) { return l.substr(1); })), "Invalid encoding in minisign data"},
      {"missing lines", good_key, base64(file.substr(0, file.find("trusted"))), "Invalid encoding in minisign data"},
      {"short key", base64(with_decoded(key_file, shorten)), good_signature, "Invalid encoding in minisign data"},
      {"key algorithm", base64(with_decoded(key_file, rename_algorithm)), good_signature,
       "This signature algorithm is not supported by this implementation"},
      {"signature algorithm", good_key, base64(with_decoded(file, rename_algorithm)),
       "This signature algorithm is not supported by this implementation"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(package, c.pubkey, c.signature), c.expected) << c.name;
}

TEST_F(UpdateSignature, AOneLineKeyIsItsOwnKeyLine) {
  std::string key_file = unbase64(key->pubkey());
  // Drops the comment line, and pop_back removes the final newline, leaving only the key data.
  // Encoded alone, it has to work like the two-line form.
  std::string key_line = key_file.substr(key_file.find('\n') + 1);
  key_line.pop_back();
  EXPECT_EQ(outcome(package, base64(key_line), key->signature(package, "version:0.2.0")), "ok");
}

}  // namespace
