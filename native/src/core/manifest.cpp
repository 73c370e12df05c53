/*
 * Turns the JSON compiled into the program into one Context that callers share by reference.
 * Parsing stops at a bad version or an identifier unlike the compiled constant, so a finished
 * Context has passed both checks.
 */
#include "core/manifest.hpp"

#include <nlohmann/json.hpp>

#include "core/crash.hpp"
#include "manifest_data.hpp"

namespace lumra::manifest {

Context build_context() {
  auto json = nlohmann::json::parse(manifest_json);
  Context c;
  c.product_name = json.at("product_name").get<std::string>();
  auto version = platform::parse_semver(json.at("version").get<std::string>());
  if (!version) crash::panic("the manifest's version does not parse");
  c.version = *version;
  c.identifier = json.at("identifier").get<std::string>();
  if (c.identifier != identifier) crash::panic("the manifest's identifier differs from the built-in one");
  c.package_name = json.at("package_name").get<std::string>();
  c.description = json.at("description").get<std::string>();
  const auto& w = json.at("windows").at(0);
  // Values are matched to Window's members by position, so this order must follow the struct's:
  // two swapped integers or booleans would still compile.
  c.window = Window{w.at("label"), w.at("page"), w.at("title"), w.at("width"), w.at("height"),
                    w.at("min_width"), w.at("min_height"), w.at("resizable"), w.at("decorations"),
                    w.at("visible"), w.at("focus"), w.at("drag_drop")};
  const auto& security = json.at("security");
  c.csp = security.at("csp");
  c.ipc_origin = security.at("ipc_origin");
  c.capabilities = security.at("capabilities").get<std::vector<std::string>>();
  const auto& updater = json.at("updater");
  c.updater = Updater{updater.at("pubkey"), updater.at("require_signed_version")};
  return c;
}

const Context& context() {
  // Initialisation runs once even when threads race here; if build_context throws, nothing is kept
  // and the next call parses again.
  static const Context built = build_context();
  return built;
}

}  // namespace lumra::manifest
