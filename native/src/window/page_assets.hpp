#pragma once
// The embedded page files: brotli-compressed bytes linked into the program, keyed
// by "/" plus the path inside ui/, with the content-security hashes of the scripts.
// Serving a request (lookup fallbacks, media type, policy) lives here too, apart
// from the web view, so it can be tested without a window.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumra::window {

struct AssetEntry {
  std::string_view key;
  std::size_t offset;
  std::size_t compressed_size;
  std::size_t plain_size;
};

// Hashes of one HTML file's own inline scripts and styles.
struct InlineHashes {
  std::string_view key;
  std::vector<std::string_view> scripts;
  std::vector<std::string_view> styles;
};

class PageAssets {
 public:
  // `entries` sorted by key; offsets point into `blob`.
  PageAssets(std::span<const AssetEntry> entries, const unsigned char* blob,
             std::span<const std::string_view> script_hashes, std::span<const InlineHashes> inline_hashes)
      : entries_(entries), blob_(blob), script_hashes_(script_hashes), inline_hashes_(inline_hashes) {}

  // The plain bytes, or nothing when the key is absent or does not decompress.
  std::optional<std::string> get(std::string_view key) const;
  // The script hashes (sorted, duplicates kept), then the file's inline-script hashes.
  std::vector<std::string> hashes(std::string_view key) const;
  std::vector<std::string> style_hashes(std::string_view key) const;
  std::vector<std::string_view> keys() const;

 private:
  const AssetEntry* find(std::string_view key) const;
  const InlineHashes* find_inline(std::string_view key) const;

  std::span<const AssetEntry> entries_;
  const unsigned char* blob_;
  std::span<const std::string_view> script_hashes_;
  std::span<const InlineHashes> inline_hashes_;
};

// The table generated from ui/ at build time.
PageAssets embedded_page_assets();

// Placeholders an HTML file may carry; each is replaced by a fresh nonce per response.
inline constexpr std::string_view script_nonce_placeholder = "__LUMRA_SCRIPT_NONCE__";
inline constexpr std::string_view style_nonce_placeholder = "__LUMRA_STYLE_NONCE__";

struct PageResponse {
  int status = 200;
  std::string mime;
  std::string body;
  // On every response: a file of our origin without one would be a document where
  // script runs unchecked (in a frame, say). HTML files get it extended.
  std::string csp;
};

// Percent-decodes; bytes that do not form valid UTF-8 are replaced.
std::string percent_decode(std::string_view text);

// Media type from the sent bytes and the requested path.
std::string media_type(std::string_view path, std::string_view bytes);

// The policy with 'self', the nonces and the hashes added to script-src and style-src.
std::string extend_policy(std::string_view policy, const std::vector<std::string>& script_nonces,
                          const std::vector<std::string>& script_hashes,
                          const std::vector<std::string>& style_nonces,
                          const std::vector<std::string>& style_hashes);

// One request of the page scheme; `path` as the request carries it (still encoded).
// HTML files carry `policy` extended, every other response `policy` as it is.
PageResponse serve(const PageAssets& assets, std::string_view path, std::string_view policy);

}  // namespace lumra::window
