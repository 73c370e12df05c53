#pragma once
// The self-update client: asks the feed for the release manifest, downloads the
// package, verifies its signature and installs it over the running AppImage.
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/semver.hpp"
#include "updates/install.hpp"
#include "updates/url.hpp"

namespace lumra::updates {

struct ClientConfig {
  std::string pubkey;  // Base64 of the release key's minisign file
  bool require_signed_version = true;
  platform::SemVer current;
  std::string target;  // the AppImage to replace
  std::size_t package_limit = std::size_t(1) << 30;
  // Ends a request that is under way.
  std::stop_token stop = {};
};

// The largest release manifest read.
inline constexpr std::size_t manifest_limit = std::size_t(32) << 20;

struct Update {
  std::string version;  // the release version as printed, without leading "v"s
  Url package;
  std::string signature;
  std::optional<std::string> notes, date;
};

class Client {
 public:
  // Refuses an endpoint whose scheme is not https.
  static std::expected<Client, std::string> build(Url endpoint, ClientConfig config);

  // An update when the release's version differs from the current one (build
  // metadata included); nothing when they are the same.
  std::expected<std::optional<Update>, std::string> check() const;
  // The package in an unnamed file beside the target (or in the cache folder), whole
  // and with every signature step passed; one larger than the limit is refused while
  // it arrives.
  std::expected<PackageFile, std::string> download(const Update& update) const;

  const ClientConfig& config() const { return config_; }

 private:
  Client(Url endpoint, ClientConfig config) : endpoint_(std::move(endpoint)), config_(std::move(config)) {}
  Url endpoint_;
  ClientConfig config_;
};

}  // namespace lumra::updates
