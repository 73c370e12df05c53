// The embedded page table and how a page request is served from it.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/manifest.hpp"
#include "window/app_context.hpp"
#include "window/page_assets.hpp"

namespace fs = std::filesystem;
using namespace lumra::window;

namespace {

// Taken from the source folder given by the build, so the tests do not depend on the directory
// they are started in.
const fs::path page_folder = fs::path(LUMRA_SOURCE_DIR) / "ui";

// Binary mode and a plain byte copy, because the result is compared byte for byte with the
// embedded files.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Quality 5 with window size 22; the result only has to be a valid stream, not the same bytes the
// build produces.
std::string brotli(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 64, '\0');
  // Holds the room available before the call and the bytes written after it, so the buffer must be
  // cut to it below. Otherwise trailing zeros would be counted as part of the packed file.
  size_t size = out.size();
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(), reinterpret_cast<const uint8_t*>(plain.data()),
                        &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// A small table made the way the build makes the real one; a value of
// "!corrupt" is stored as bytes that do not decompress.
class Fixture {
 public:
  // The map hands over the files sorted by key, so the entries and the packed bytes end up in key
  // order whatever order a test writes them in.
  Fixture(std::map<std::string, std::string> files, std::vector<InlineHashes> inline_hashes = {})
      : inline_(std::move(inline_hashes)) {
    for (const auto& [key, plain] : files) {
      std::string packed = plain == "!corrupt" ? std::string("\xff\xff\xff\xff", 4) : brotli(plain);
      // Each key gets a string of its own on the heap, so its text stays in place when the vector
      // grows. Short strings held directly in the vector would move their characters along with
      // them.
      keys_.push_back(std::make_unique<std::string>(key));
      // The offset is the blob's size before this file is added, so the entry has to be made
      // before the append. If the first file packs to 10 bytes, it starts at 0 and the second at
      // 10. The last number is the unpacked length, with a nominal 8 for corrupt data.
      entries_.push_back({*keys_.back(), blob_.size(), packed.size(), plain == "!corrupt" ? 8 : plain.size()});
      blob_ += packed;
    }
    // The views point at string literals, which live as long as the program. A temporary string
    // here would leave them dangling.
    hashes_ = {"'sha256-A'", "'sha256-B'"};
  }
  // Passes a raw pointer into `blob_`, so the fixture has to stay alive and unchanged while the
  // returned table is in use.
  PageAssets assets() const {
    return PageAssets(entries_, reinterpret_cast<const unsigned char*>(blob_.data()), hashes_, inline_);
  }

 private:
  std::vector<std::unique_ptr<std::string>> keys_;
  std::vector<AssetEntry> entries_;
  // The packed files end to end without separators; only the offsets and sizes in `entries_` tell
  // them apart.
  std::string blob_;
  std::vector<std::string_view> hashes_;
  std::vector<InlineHashes> inline_;
};

const std::string policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

// "/docs" has no entry of its own and no "/docs.html", so "/docs/index.html" answers. "/settings/"
// finds "/settings.html" despite the trailing slash. "/vendor/xterm/" is only a prefix of a key,
// so it gets the index. Escaped slashes are decoded before the lookup, in either case of the hex
// digits.
TEST(PageRequest, LookupFallsBackToHtmlThenFolderIndexThenIndex) {
  Fixture table({{"/index.html", "INDEX"}, {"/settings.html", "SETTINGS"}, {"/docs/index.html", "DOCS"},
                 {"/a/b.js", "AB"}, {"/caf\xc3\xa9.css", "CAFE"}, {"/broken.js", "!corrupt"},
                 {"/vendor/xterm/xterm.css", "XTERM"}});
  auto assets = table.assets();
  const std::pair<std::string, std::string> cases[] = {
      {"", "INDEX"},
      {"/", "INDEX"},
      {"/index.html", "INDEX"},
      {"/settings", "SETTINGS"},
      {"/settings/", "SETTINGS"},
      {"/docs", "DOCS"},
      {"/nothing/here", "INDEX"},
      {"/vendor/xterm/", "INDEX"},
      {"/vendor/xterm/xterm.css", "XTERM"},
      {"/a%2Fb.js", "AB"},
      {"/a%2fb.js", "AB"},
      {"/caf%C3%A9.css", "CAFE"},
      {"/Index.html", "INDEX"},        // keys are case-sensitive: a miss, so the fallback
      {"/broken.js", "INDEX"},         // bytes that do not decompress count as absent
  };
  for (const auto& [path, body] : cases) EXPECT_EQ(serve(assets, path, policy).body, body) << path;
  // A fallback to the index is an ordinary success, not a 404, so a path known only to the page's
  // scripts can still load.
  EXPECT_EQ(serve(assets, "/nothing", policy).status, 200);
}

TEST(PageRequest, WithoutAnyIndexTheRequestFailsWithAnEmptyLocalDocument) {
  Fixture table(std::map<std::string, std::string>{{"/app.css", "x"}});
  // The table holds a file but no index, so the last fallback fails as well. The empty answer
  // still carries the policy, without additions.
  auto response = serve(table.assets(), "/missing", policy);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.csp, policy);
}

// Decoding works on bytes first: %E2%82%AC together form one character, while a lone %FF is
// invalid and becomes U+FFFD. A percent sign without two hex digits after it stays as written,
// also at the very end.
TEST(PageRequest, PercentDecodingReplacesInvalidUtf8) {
  EXPECT_EQ(percent_decode("/a%20b%2Fc"), "/a b/c");
  EXPECT_EQ(percent_decode("/%E2%82%AC"), "/\xe2\x82\xac");
  EXPECT_EQ(percent_decode("/%FFx"), "/\xef\xbf\xbdx");
  EXPECT_EQ(percent_decode("/100%"), "/100%");
  EXPECT_EQ(percent_decode("/%zz%4"), "/%zz%4");
}

// The .svg ending is decided first, then known signatures in the content, then the ending of the
// path. So PNG bytes make "/image.bin" an image, while plain text in "/blob.bin" is an octet
// stream. A path with no ending or an unknown one is taken as HTML.
TEST(PageRequest, MediaTypeFromContentThenRequestedPath) {
  const std::string png = "\x89PNG\r\n\x1a\n rest";
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/mark.svg", "<svg/>", "image/svg+xml"},
      {"/logo.svg", png, "image/svg+xml"},  // the .svg ending wins over the content
      {"/image.bin", png, "image/png"},
      {"/font.woff2", "wOF2....", "font/woff2"},
      {"/app.css", "body{}", "text/css"},
      {"/x.less", "a{}", "text/css"},
      {"/x.sass", "a", "text/css"},
      {"/x.styl", "a", "text/css"},
      {"/js/main.js", "export {}", "text/javascript"},
      {"/vendor/xterm/xterm.mjs", "export {}", "text/javascript"},
      {"/data.json", "{}", "application/json"},
      {"/data.csv", "a,b", "text/csv"},
      {"/notes.txt", "hi", "text/plain"},
      {"/doc.jsonld", "{}", "application/ld+json"},
      {"/blob.bin", "plain", "application/octet-stream"},
      {"/index.html", "<!doctype html>", "text/html"},
      {"/settings", "<!doctype html>", "text/html"},
      {"/file.unknown", "x", "text/html"},
      {"/", "<!doctype html>", "text/html"},
  };
  for (const auto& [path, bytes, type] : cases) EXPECT_EQ(media_type(path, bytes), type) << path;
}

// The body served is the index, but the type comes from the path asked for. A stylesheet link to a
// missing file therefore gets text/css together with HTML content.
TEST(PageRequest, MediaTypeFollowsTheRequestedPathNotTheFallbackKey) {
  Fixture table(std::map<std::string, std::string>{{"/index.html", "<!doctype html>"}});
  EXPECT_EQ(serve(table.assets(), "/missing.css", policy).mime, "text/css");
}

TEST(PageRequest, HtmlGetsThePolicyWithNoncesAndHashesEveryOtherFileThePolicyAsItIs) {
  // The index has a hash of its own besides the two shared by the whole table, so the expected
  // policy can show where each kind goes.
  Fixture table({{"/index.html", "<script nonce=\"__LUMRA_SCRIPT_NONCE__\"></script>"}, {"/app.js", "1"}},
                {{"/index.html", {"'sha256-OWN'"}, {}}});
  auto page = serve(table.assets(), "/", policy);
  EXPECT_EQ(page.body.find("__LUMRA_SCRIPT_NONCE__"), std::string::npos);
  // 7 is the length of `nonce="`, so the position is that of the first character of the value; the
  // next line reads up to the closing quote.
  auto nonce_at = page.body.find("nonce=\"") + 7;
  std::string nonce = page.body.substr(nonce_at, page.body.find('"', nonce_at) - nonce_at);
  ASSERT_FALSE(nonce.empty());
  // The additions follow the existing sources in a fixed order: nonce, shared hashes, then the
  // page's own. The body has no style placeholder and the fixture no style hashes, so `style-src`
  // must stay as it was.
  EXPECT_EQ(page.csp, "default-src 'self'; script-src 'self' 'nonce-" + nonce +
                           "' 'sha256-A' 'sha256-B' 'sha256-OWN'; style-src 'self' 'unsafe-inline'");
  // Each request needs a new nonce, so two answers for the same page must differ.
  EXPECT_NE(serve(table.assets(), "/", policy).body, page.body) << "a nonce was reused";
  EXPECT_EQ(serve(table.assets(), "/app.js", policy).csp, policy);
}

TEST(PageRequest, SelfIsAddedToScriptSourcesWhenMissing) {
  // 'self' comes before the hashes when the directive lacks it, and the other sources stay in
  // place, even 'none'. The uneven " ;" separator comes out as "; ".
  EXPECT_EQ(extend_policy("script-src 'none' ;img-src data:", {}, {"'sha256-A'"}, {}, {}),
            "script-src 'none' 'self' 'sha256-A'; img-src data:");
  // With nothing to add the directive is left alone, so 'self' is not inserted either.
  EXPECT_EQ(extend_policy("script-src https:", {}, {}, {}, {}), "script-src https:");
}

// ---- the real table, built from ui/ ----

std::vector<fs::path> page_files() {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(page_folder)) {
    // Files under `tests/` in the page folder are not embedded. The test is made on the path
    // relative to the page folder, so a "tests" folder higher up has no effect.
    if (e.is_regular_file() && !fs::relative(e.path(), page_folder).generic_string().starts_with("tests/"))
      files.push_back(e.path());
  }
  return files;
}

// Builds the form the table uses for keys: a leading slash and forward slashes, relative to the
// page folder.
std::string key_of(const fs::path& file) { return "/" + fs::relative(file, page_folder).generic_string(); }

bool is_script(const fs::path& file) { return file.extension() == ".js" || file.extension() == ".mjs"; }

TEST(EmbeddedPage, HoldsEveryFileOfThePageFolderByteForByte) {
  auto assets = embedded_page_assets();
  auto files = page_files();
  // Equal counts together with a successful lookup of every file show that the table has no extra
  // entries, which the loop alone would miss.
  EXPECT_EQ(assets.keys().size(), files.size());
  for (const auto& file : files) {
    auto bytes = assets.get(key_of(file));
    ASSERT_TRUE(bytes) << key_of(file);
    // Written as a boolean check so that a mismatch prints the key and not two whole files.
    EXPECT_TRUE(*bytes == read_file(file)) << key_of(file);
  }
}

TEST(EmbeddedPage, ScriptHashesMatchOpenssl) {
  std::vector<fs::path> scripts;
  for (const auto& f : page_files()) {
    if (is_script(f)) scripts.push_back(f);
  }
  ASSERT_FALSE(scripts.empty());
  // One shell for all files: `openssl dgst -sha256 -binary FILE | base64` each.
  fs::path list = fs::temp_directory_path() / ("lumra-scripts-" + std::to_string(::getpid()));
  {
    std::ofstream out(list);
    for (const auto& s : scripts) out << s.string() << "\n";
  }
  // Up to eight files are hashed at once. Splitting only at line feeds keeps blanks in a path, and
  // the path arrives as `$1` instead of being pasted into the script; the `_` merely fills `$0`.
  std::string command = "xargs -d '\\n' -P 8 -I{} sh -c 'printf \"%s\\n\" \"$(openssl dgst -sha256 -binary \"$1\" | base64 -w0)\"' _ {} < '" +
                        list.string() + "'";
  // `pclose` as the deleter closes the pipe and waits for the command, on an early exit too.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<std::string> expected;
  char line[256];
  while (fgets(line, sizeof line, pipe.get())) {
    std::string digest(line);
    // `fgets` keeps the line feed, which would otherwise end up inside the quoted hash.
    digest.erase(digest.find_last_not_of("\n") + 1);
    expected.push_back("'sha256-" + digest + "'");
  }
  fs::remove(list);
  // The parallel runs finish in any order. Sorting makes the list comparable, and it also means
  // that `hashes` must return its values sorted, with duplicates kept.
  std::sort(expected.begin(), expected.end());

  auto hashes = embedded_page_assets().hashes("/index.html");
  EXPECT_EQ(hashes, expected);
  // "'sha256-" has 8 characters, 32 digest bytes take 44 in base64, and the closing quote makes
  // 53.
  for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u);
}

TEST(EmbeddedPage, IndexIsServedWithEveryScriptHashAndTheStylePolicyUnchanged) {
  auto assets = embedded_page_assets();
  const auto& policy_text = lumra::manifest::context().csp;
  auto page = serve(assets, "/", policy_text);
  EXPECT_EQ(page.mime, "text/html");
  std::string script_src;
  // Walks the policy one directive at a time. The last one has no separator after it, so it runs
  // to the end of the text and `at` is set to the size to stop the loop; otherwise `at` skips the
  // two characters of "; ".
  for (size_t at = 0; at < page.csp.size();) {
    size_t end = page.csp.find("; ", at);
    std::string directive = page.csp.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (directive.starts_with("script-src ")) script_src = directive;
    if (directive.starts_with("style-src ")) {
      EXPECT_EQ(directive, "style-src 'self' 'unsafe-inline'");
    }
    at = end == std::string::npos ? page.csp.size() : end + 2;
  }
  std::string want = "script-src 'self'";
  for (const auto& h : assets.hashes("/index.html")) want += " " + h;
  // Compares the whole directive, so a missing, extra or reordered hash shows, and so does a stray
  // nonce.
  EXPECT_EQ(script_src, want);
  // The five worker copies are stored twice, so their hashes appear twice.
  for (std::string worker : {"editor", "json", "css", "html", "ts"}) {
    auto copy = assets.get("/vendor/monaco/workers/" + worker + ".worker.js");
    ASSERT_TRUE(copy) << worker;
  }
}

TEST(EmbeddedPage, IndexPolicyIsTheManifestPolicyPlusTheScriptHashes) {
  const auto& manifest = lumra::manifest::context();
  const std::string written =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "font-src 'self' data:; worker-src 'self' blob:; connect-src 'self' ipc:";
  // No frames, plug-ins, base address or form targets: nothing of the page may load
  // one of our own files as a document beside it.
  const std::string closed = "; frame-src 'none'; child-src 'none'; object-src 'none'; base-uri 'none'; "
                             "form-action 'none'";
  // The IPC origin follows "ipc:" and so belongs to `connect-src`; the closing directives begin
  // with their own separator.
  EXPECT_EQ(manifest.csp, written + " " + manifest.ipc_origin + closed);
  auto assets = embedded_page_assets();
  auto page = serve(assets, "/index.html", manifest.csp);
  std::string hashes;
  for (const auto& h : assets.hashes("/index.html")) hashes += " " + h;
  std::string without = page.csp;
  // Removes the hashes as one unbroken run, so what is left has to equal the manifest policy
  // exactly. If the run is not there, `find` gives npos and `erase` throws, which fails the test.
  without.erase(without.find(hashes), hashes.size());
  EXPECT_EQ(without, manifest.csp);
}

TEST(EmbeddedPage, PageFilesHaveTheirMediaTypesAndTheManifestPolicyWithoutHashes) {
  auto assets = embedded_page_assets();
  const auto& policy_text = lumra::manifest::context().csp;
  const std::pair<std::string, std::string> cases[] = {
      {"/js/main.js", "text/javascript"},
      {"/vendor/monaco/workers/json.worker.js", "text/javascript"},
      {"/vendor/xterm/xterm.mjs", "text/javascript"},
      {"/app.css", "text/css"},
      {"/vendor/xterm/xterm.css", "text/css"},
      {"/mark.svg", "image/svg+xml"},
      {"/logo.svg", "image/svg+xml"},
  };
  for (const auto& [path, type] : cases) {
    auto response = serve(assets, path, policy_text);
    EXPECT_EQ(response.mime, type) << path;
    // Scripts are in this list as well: the hashes belong to the HTML page's policy and are not
    // repeated on the files it loads.
    EXPECT_EQ(response.csp, policy_text) << path;
  }
}

// ---- the application context: the grant and the window icon ----

TEST(PageGrant, OnlyTheMainWindowsLocalPageCallsAndOnlyGrantedShellOperations) {
  auto context = build_app_context(embedded_page_assets());
  // A caller is a window label and whether its page is local. Both must match, so each of the two
  // refused callers differs from the accepted one in a single point.
  const Caller main_local{"main", true}, main_remote{"main", false}, other_local{"other", true};
  struct Case {
    std::string name;
    Caller caller;
    bool allowed;
  };
  // Application commands need only the right caller. Names starting with "shell:" must also be
  // granted one by one, which is why set_size, set_position and close are refused even for the
  // main window's local page.
  const Case cases[] = {
      {"app_info", main_local, true},
      {"shell:event.listen", main_local, true},
      {"shell:event.unlisten", main_local, true},
      {"shell:window.start_dragging", main_local, true},
      {"shell:window.toggle_maximize", main_local, true},
      {"shell:window.set_size", main_local, false},
      {"shell:window.set_position", main_local, false},
      {"shell:window.close", main_local, false},
      {"app_info", main_remote, false},
      {"shell:event.listen", main_remote, false},
      {"app_info", other_local, false},
      {"shell:window.toggle_maximize", other_local, false},
  };
  for (const auto& c : cases) {
    // An empty result means the call is allowed; otherwise it holds the text of the refusal, which
    // names the command but not the reason.
    auto refused = context.grant.refuse(c.name, c.caller);
    if (c.allowed) {
      EXPECT_FALSE(refused) << c.name;
    } else {
      EXPECT_EQ(refused, "Command " + c.name + " not allowed by ACL") << c.name;
    }
  }
}

TEST(WindowIcon, IsA32PixelSquareWithTransparentCornersAndAnOpaqueMiddle) {
  auto context = build_app_context(embedded_page_assets());
  // Four bytes per pixel, 4096 in total. This has to stop the test on failure, since the lookups
  // below index the buffer without a check of their own.
  ASSERT_EQ(context.window_icon.size(), 32u * 32u * 4u);
  // Rows follow one another from the top, and alpha is the last byte of each pixel: for (16, 16)
  // the index is (16 * 32 + 16) * 4 + 3 = 2115.
  auto alpha = [&](int x, int y) { return context.window_icon[(y * 32 + x) * 4 + 3]; };
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
  EXPECT_EQ(alpha(16, 16), 255);
}

}  // namespace
