#pragma once
// The application context: the manifest compiled into the program, parsed once.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/semver.hpp"

namespace lumra::manifest {

inline constexpr std::string_view identifier = "dev.lumra.ide";

struct Window {
  std::string label, page, title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  bool resizable = true, decorations = true, visible = true, focus = true, drag_drop = true;
};

struct Updater {
  std::string pubkey;  // base64 of a minisign public-key file
  bool require_signed_version = true;
};

struct Context {
  std::string product_name;
  platform::SemVer version;
  std::string identifier;
  std::string package_name;
  std::string description;
  Window window;
  std::string csp;
  std::string ipc_origin;
  std::vector<std::string> capabilities;
  Updater updater;
};

// The context builder: parses the embedded manifest; a parse failure is a fault of
// the build and raises a crash.
Context build_context();

// The context of this run, built on first use.
const Context& context();

}  // namespace lumra::manifest
