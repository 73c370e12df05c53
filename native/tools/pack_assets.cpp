// pack_assets: the build step that embeds the page. Walks the page folder,
// compresses every file with brotli and writes
//   OUT.bin  the compressed files back to back,
//   OUT.S    an assembler file that pulls OUT.bin in with .incbin,
//   OUT.cpp  the sorted index (key, offset, sizes) and the content-security hashes.
// The page's tests (PAGE_FOLDER/tests/) are left out.
// Usage: pack_assets PAGE_FOLDER OUT_PREFIX
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Packed {
  std::string key;
  std::string plain;
  std::string compressed;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string brotli(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 64, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli failed");
  out.resize(size);
  return out;
}

// "'sha256-" + base64(SHA-256(bytes)) + "'"
std::string csp_hash(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[64];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(n)) + "'";
}

bool is_script(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Hashes of the bodies of inline <script> (without src) and <style> elements.
void inline_hashes(const std::string& html, std::vector<std::string>& scripts, std::vector<std::string>& styles) {
  std::string folded = lower(html);
  for (std::string tag : {"script", "style"}) {
    for (size_t at = 0; (at = folded.find("<" + tag, at)) != std::string::npos;) {
      size_t after_name = at + 1 + tag.size();
      size_t open_end = folded.find('>', at);
      if (open_end == std::string::npos) break;
      bool is_tag = after_name < folded.size() && std::string(" \t\r\n>/").find(folded[after_name]) != std::string::npos;
      std::string attributes = folded.substr(after_name, open_end - after_name);
      size_t close = folded.find("</" + tag, open_end);
      if (close == std::string::npos) break;
      bool external = tag == "script" && attributes.find("src") != std::string::npos;
      if (is_tag && !external && close > open_end + 1) {
        std::string body = html.substr(open_end + 1, close - open_end - 1);
        (tag == "script" ? scripts : styles).push_back(csp_hash(body));
      }
      at = close;
    }
  }
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string list_of(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const auto& item : items) out += cpp_string(item) + ", ";
  return out + "}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pack_assets PAGE_FOLDER OUT_PREFIX\n";
    return 2;
  }
  try {
    fs::path root = argv[1];
    std::string prefix = argv[2];

    std::vector<Packed> files;
    if (fs::is_directory(root)) {
      for (auto walk = fs::recursive_directory_iterator(root); walk != fs::recursive_directory_iterator(); ++walk) {
        // The page's own tests live beside it but are not part of it.
        if (walk.depth() == 0 && walk->is_directory() && walk->path().filename() == "tests") {
          walk.disable_recursion_pending();
          continue;
        }
        if (!walk->is_regular_file()) continue;
        std::string key = "/" + fs::relative(walk->path(), root).generic_string();
        files.push_back({key, read_file(walk->path()), {}});
      }
    }
    std::sort(files.begin(), files.end(), [](const Packed& a, const Packed& b) { return a.key < b.key; });

    // Compression dominates the build step; spread it over the cores.
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      workers.emplace_back([&] {
        for (size_t at; (at = next++) < files.size();) files[at].compressed = brotli(files[at].plain);
      });
    }
    for (auto& w : workers) w.join();

    std::vector<std::string> script_hashes;
    std::ostringstream per_file;
    std::string blob;
    std::ostringstream entries;
    for (const auto& f : files) {
      entries << "    {" << cpp_string(f.key) << ", " << blob.size() << "u, " << f.compressed.size() << "u, "
              << f.plain.size() << "u},\n";
      blob += f.compressed;
      if (is_script(f.key)) script_hashes.push_back(csp_hash(f.plain));
      if (f.key.ends_with(".html")) {
        std::vector<std::string> scripts, styles;
        inline_hashes(f.plain, scripts, styles);
        per_file << "    {" << cpp_string(f.key) << ", " << list_of(scripts) << ", " << list_of(styles) << "},\n";
      }
    }
    std::sort(script_hashes.begin(), script_hashes.end());

    write_file(prefix + ".bin", blob);
    std::string bin_path = fs::absolute(prefix + ".bin").string();
    write_file(prefix + ".S",
               "    .section .rodata\n    .balign 16\n    .global lumra_page_blob\nlumra_page_blob:\n"
               "    .incbin " + cpp_string(bin_path) + "\n    .byte 0\n"
               "    .section .note.GNU-stack,\"\",@progbits\n");

    std::ostringstream index;
    index << "// Generated by pack_assets from the page folder. Do not edit.\n"
          << "#include \"window/page_assets.hpp\"\n\n"
          << "extern \"C\" const unsigned char lumra_page_blob[];\n\n"
          << "namespace lumra::window {\nnamespace {\n\n"
          << "const AssetEntry entries[] = {\n" << entries.str() << "    {\"\", 0, 0, 0}};\n\n"
          << "const std::string_view script_hashes[] = {\n";
    for (const auto& h : script_hashes) index << "    " << cpp_string(h) << ",\n";
    index << "    \"\"};\n\n"
          << "const InlineHashes inline_hashes[] = {\n" << per_file.str() << "    {\"\", {}, {}}};\n\n"
          << "}  // namespace\n\n"
          << "PageAssets embedded_page_assets() {\n"
          << "  return PageAssets(std::span(entries, " << files.size() << "), lumra_page_blob,\n"
          << "                    std::span(script_hashes, " << script_hashes.size() << "),\n"
          << "                    std::span(inline_hashes, std::size(inline_hashes) - 1));\n"
          << "}\n\n}  // namespace lumra::window\n";
    write_file(prefix + ".cpp", index.str());
  } catch (const std::exception& e) {
    std::cerr << "pack_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
