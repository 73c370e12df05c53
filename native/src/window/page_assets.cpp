/*
 * Turns a request path into a finished response. The path is decoded and tried under several keys
 * in the sorted asset table, and the first file that decompresses is sent, with a media type taken
 * from its bytes and the path. HTML takes one more step: its nonce placeholders are filled in, and
 * the same nonces go into the policy beside the hashes. Nothing is cached, so each request
 * decompresses its file again and HTML gets new nonces. The asset tables are only viewed, so their
 * memory must outlive the PageAssets object.
 */
#include "window/page_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include "platform/utf8.hpp"

namespace lumra::window {
namespace {

// The -1 lets percent_decode tell a character that is no hex digit from the digit 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

struct Signature {
  // Where the magic starts: 4 for "ftyp", because an MP4 file opens with a four-byte box size.
  std::size_t at;
  // A magic containing a zero byte needs its length spelled out. A view built from the bare
  // literal stops at the first zero, and an empty magic would match every file.
  std::string_view magic;
  std::string_view mime;
};

// Types recognised by their first bytes, before the file name is looked at.
constexpr std::array signatures{
    Signature{0, "\x89PNG\r\n\x1a\n", "image/png"},
    Signature{0, "\xff\xd8\xff", "image/jpeg"},
    Signature{0, "GIF87a", "image/gif"},
    Signature{0, "GIF89a", "image/gif"},
    Signature{0, "BM", "image/bmp"},
    Signature{0, std::string_view("\x00\x00\x01\x00", 4), "image/vnd.microsoft.icon"},
    Signature{0, "wOFF", "font/woff"},
    Signature{0, "wOF2", "font/woff2"},
    Signature{0, std::string_view("\x00\x01\x00\x00\x00", 5), "font/ttf"},
    Signature{0, "OTTO", "font/otf"},
    Signature{0, std::string_view("\x00" "asm", 4), "application/wasm"},
    Signature{0, "%PDF-", "application/pdf"},
    Signature{0, "PK\x03\x04", "application/zip"},
    Signature{0, "\x1f\x8b", "application/gzip"},
    Signature{4, "ftyp", "video/mp4"},
    Signature{0, "{\\rtf", "application/rtf"},
};

std::optional<std::string_view> sniff(std::string_view bytes) {
  for (const auto& s : signatures) {
    if (bytes.size() >= s.at + s.magic.size() && bytes.substr(s.at, s.magic.size()) == s.magic) return s.mime;
  }
  // RIFF is a container shared by several formats, with a length in bytes 4 to 7, so WebP needs
  // two matches and does not fit the one-magic table.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

// A dot before the last slash belongs to a directory: "/v1.2/about" has no extension and counts as
// HTML, as does an extension missing from the table. The comparison is case-sensitive.
std::string_view by_extension(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "text/html";
  std::string_view ext = path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"css", "text/css"}, {"less", "text/css"}, {"sass", "text/css"}, {"styl", "text/css"},
      {"html", "text/html"}, {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"json", "application/json"}, {"csv", "text/csv"}, {"ico", "image/vnd.microsoft.icon"},
      {"jsonld", "application/ld+json"}, {"mp4", "video/mp4"}, {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"}, {"txt", "text/plain"}, {"bin", "application/octet-stream"},
  };
  for (const auto& [name, mime] : types) {
    if (ext == name) return mime;
  }
  return "text/html";
}

// One generator per thread, seeded on that thread's first call, so concurrent calls share no state
// and need no lock.
std::string fresh_nonce() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::to_string(generator());
}

// Replaces every placeholder with its own nonce and returns the nonces.
std::vector<std::string> stamp_nonces(std::string& html, std::string_view placeholder) {
  std::vector<std::string> nonces;
  for (size_t at = 0; (at = html.find(placeholder, at)) != std::string::npos;) {
    nonces.push_back(fresh_nonce());
    html.replace(at, placeholder.size(), nonces.back());
    // Continues behind the inserted nonce, so the search never rereads text it has just written.
    at += nonces.back().size();
  }
  return nonces;
}

// Appends to one directive in place: "script-src https:" with the nonce 7 becomes "script-src
// https: 'self' 'nonce-7'". With nothing to add the directive stays as it is, without even gaining
// 'self'.
void add_sources(std::string& directive, const std::vector<std::string>& nonces,
                 const std::vector<std::string>& hashes) {
  if (nonces.empty() && hashes.empty()) return;
  auto has_self = [&] {
    std::string_view rest = directive;
    while (!rest.empty()) {
      auto space = rest.find(' ');
      // Compares whole space-separated words, so 'self' is not added twice. For the last word
      // `space` is npos, and substr then takes all that is left.
      if (rest.substr(0, space) == "'self'") return true;
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    return false;
  };
  if (!has_self()) directive += " 'self'";
  for (const auto& n : nonces) directive += " 'nonce-" + n + "'";
  for (const auto& h : hashes) directive += " " + h;
}

}  // namespace

// The binary search relies on the entries being sorted by key; out of order, a key that exists
// could be missed.
const AssetEntry* PageAssets::find(std::string_view key) const {
  auto found = std::lower_bound(entries_.begin(), entries_.end(), key,
                                [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound gives the first key not less than the wanted one, which may be a different key,
  // hence the comparison.
  return found != entries_.end() && found->key == key ? &*found : nullptr;
}

const InlineHashes* PageAssets::find_inline(std::string_view key) const {
  for (const auto& h : inline_hashes_) {
    if (h.key == key) return &h;
  }
  return nullptr;
}

std::optional<std::string> PageAssets::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (!entry) return std::nullopt;
  std::string plain(entry->plain_size, '\0');
  // Goes in as the room in the buffer and comes back as the number of bytes written. Data longer
  // than `plain_size` fails to decompress, and shorter data is refused by the size check below, so
  // a wrong table entry yields nothing rather than a padded file.
  size_t size = plain.size();
  auto result = BrotliDecoderDecompress(entry->compressed_size, blob_ + entry->offset, &size,
                                        reinterpret_cast<uint8_t*>(plain.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != plain.size()) return std::nullopt;
  return plain;
}

std::vector<std::string> PageAssets::hashes(std::string_view key) const {
  // The shared script hashes go to every page, even one without an inline entry; styles have no
  // shared list.
  std::vector<std::string> out(script_hashes_.begin(), script_hashes_.end());
  if (const auto* own = find_inline(key)) out.insert(out.end(), own->scripts.begin(), own->scripts.end());
  return out;
}

std::vector<std::string> PageAssets::style_hashes(std::string_view key) const {
  const auto* own = find_inline(key);
  if (!own) return {};
  return {own->styles.begin(), own->styles.end()};
}

std::vector<std::string_view> PageAssets::keys() const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) out.push_back(e.key);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text. A cut-off or malformed escape is kept literally: "a%2"
    // stays "a%2", while "%41" becomes "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  // Checked only once all bytes are together, because one character may span several escapes, as
  // in "%C3%A9".
  return platform::make_valid_utf8(bytes);
}

// The bytes outrank the extension, except for .svg: PNG data requested as "/logo.txt" is sent as
// image/png.
std::string media_type(std::string_view path, std::string_view bytes) {
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (auto sniffed = sniff(bytes)) return std::string(*sniffed);
  return std::string(by_extension(path));
}

// Splits at semicolons, drops empty pieces and joins the rest with "; ". With the script nonce 5,
// "default-src 'self';; script-src 'self';" becomes "default-src 'self'; script-src 'self'
// 'nonce-5'". Only directives already present are extended; none is created.
std::string extend_policy(std::string_view policy, const std::vector<std::string>& script_nonces,
                          const std::vector<std::string>& script_hashes,
                          const std::vector<std::string>& style_nonces,
                          const std::vector<std::string>& style_hashes) {
  std::string out;
  std::string_view rest = policy;
  while (!rest.empty()) {
    auto semicolon = rest.find(';');
    std::string directive(trim(rest.substr(0, semicolon)));
    rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
    if (directive.empty()) continue;
    std::string_view name = std::string_view(directive).substr(0, directive.find(' '));
    if (name == "script-src") add_sources(directive, script_nonces, script_hashes);
    if (name == "style-src") add_sources(directive, style_nonces, style_hashes);
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

PageResponse serve(const PageAssets& assets, std::string_view path, std::string_view policy) {
  // "/docs/" and "/docs" thus find the same file, and "/" becomes empty, which stands for
  // index.html below.
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  std::string wanted = decoded.empty() ? std::string("index.html")
                                       : (decoded.starts_with('/') ? decoded.substr(1) : decoded);

  std::string key;
  std::optional<std::string> bytes;
  // The exact file wins, then the .html file, then the directory's index; the start page answers
  // whatever else is asked. For "/docs" that is "/docs", "/docs.html", "/docs/index.html",
  // "/index.html". A file that fails to decompress is passed over like an absent one.
  for (std::string candidate : {"/" + wanted, "/" + wanted + ".html", "/" + wanted + "/index.html",
                                std::string("/index.html")}) {
    if ((bytes = assets.get(candidate))) {
      key = std::move(candidate);
      break;
    }
  }

  PageResponse response;
  response.csp = std::string(policy);
  if (!bytes) {
    // Only without a page at all: an empty document of our own origin, so the
    // failure shows as a 404 rather than a foreign error page.
    response.status = 404;
    response.mime = "text/html";
    return response;
  }
  // Tests the key found, not the path asked for, so "/about" answered by "/about.html" gets its
  // nonces too.
  if (key.ends_with(".html")) {
    std::string html = platform::make_valid_utf8(*bytes);
    // Stamping comes before the policy is built, since the policy must name the very nonces now in
    // the body; otherwise the browser would refuse those scripts and styles.
    auto script_nonces = stamp_nonces(html, script_nonce_placeholder);
    auto style_nonces = stamp_nonces(html, style_nonce_placeholder);
    response.csp = extend_policy(policy, script_nonces, assets.hashes(key), style_nonces, assets.style_hashes(key));
    response.body = std::move(html);
  } else {
    response.body = std::move(*bytes);
  }
  response.mime = media_type(decoded.empty() ? "/" : decoded, response.body);
  return response;
}

}  // namespace lumra::window
