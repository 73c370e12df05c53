/*
 * Asks a release feed over https whether another version is on offer, and fetches its package. A
 * client is built from an endpoint and a configuration; a check turns the feed's JSON into an
 * update description or into nothing, and a download takes that description, streams the package
 * into a file and hands the file back only once its signature has been verified. Both requests
 * share one set of transfer options, and failures travel back as text rather than as exceptions.
 */
#include "updates/client.hpp"

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "platform/http.hpp"
#include "updates/minisign.hpp"
#include "updates/release.hpp"
#include "updates/version.hpp"

namespace lumra::updates {
namespace {

namespace http = platform::http;
using Failure = std::unexpected<std::string>;

// Redirects may go anywhere a CDN sends them, but never off https; a silent
// server cannot keep a check running for the rest of the run.
http::Options request_options(const ClientConfig& config) {
  // The manifest fetch and the package download both use these options, so a limit changed here
  // affects both. The stop value comes from the configuration and is passed on with each request.
  http::Options options;
  options.protocols = "https";
  options.redirect_protocols = "https";
  options.redirects = http::Redirects::any;
  options.connect_limit = std::chrono::seconds(20);
  options.idle_limit = std::chrono::seconds(300);
  options.user_agent = "lumra-ide-updater/" + config.current.text();
  options.stop = config.stop;
  return options;
}

http::Request get(const std::string& url, std::string accept) {
  return {.method = "GET", .url = url, .headers = {"Accept: " + std::move(accept)}};
}

std::string sending_failure(const std::string& url, const std::string& error) {
  return "error sending request for url (" + url + "): " + error;
}

bool success(long status) { return status >= 200 && status <= 299; }

// Writes a successful reply's body into the package file, up to the limit.
class PackageWriter : public http::Receiver {
 public:
  // Keeps a reference to the package, which must therefore outlive the writer; in download the
  // package is declared first for that reason to hold.
  PackageWriter(const PackageFile& package, std::size_t limit) : package_(package), limit_(limit) {}

  bool status(long code) override { return success(code); }
  bool body(std::string_view piece) override {
    // Subtracting avoids the overflow that adding the two sizes could cause, and it cannot go
    // below zero because the written count does not pass the limit. With a limit of 100 and 90
    // written, a piece of 10 bytes fits; one of 11 is refused whole, with none of it written.
    if (piece.size() > limit_ - written_) {
      too_large_ = true;
      return false;
    }
    if (auto done = package_.file.write_all(piece); !done) {
      failure_ = done.error();
      return false;
    }
    written_ += piece.size();
    return true;
  }

  // What stopped the body, if anything did.
  std::optional<std::string> failure() const {
    if (too_large_) return "The update package was larger than " + http::size_text(limit_) + ".";
    return failure_;
  }

 private:
  const PackageFile& package_;
  std::size_t limit_;
  std::size_t written_ = 0;
  bool too_large_ = false;
  std::optional<std::string> failure_;
};

std::string_view reason_phrase(long status) {
  static const std::pair<long, std::string_view> phrases[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (auto [code, phrase] : phrases)
    if (code == status) return phrase;
  return "<unknown status code>";
}

// The JSON reader's own words, without its exception tag.
std::string parse_failure(const std::exception& error) {
  std::string_view text = error.what();
  if (size_t tag = text.find("] "); text.starts_with("[json.exception") && tag != std::string_view::npos)
    text.remove_prefix(tag + 2);
  return std::string(text);
}

}  // namespace

std::expected<Client, std::string> Client::build(Url endpoint, ClientConfig config) {
  // Refused before a client exists, so a wrongly configured endpoint shows up here and not at the
  // first check.
  if (endpoint.scheme != "https")
    return Failure("The configured updater endpoint must use a secure protocol like `https`.");
  return Client(std::move(endpoint), std::move(config));
}

std::expected<std::optional<Update>, std::string> Client::check() const {
  // The endpoint text holds placeholders, so the address to ask is filled in and parsed anew for
  // each check.
  auto url = parse_url(fill_placeholders(endpoint_.text, config_.current.text()));
  if (!url) return std::unexpected(url.error());
  // Only a successful reply's body is read.
  auto reply = http::fetch(get(url->text, "application/json"), request_options(config_),
                           {.success = manifest_limit, .error = 0});
  if (!reply) return Failure(sending_failure(url->text, reply.error()));
  // The feed's way of saying there is no update. It must be tested before the success check, which
  // accepts 204 too and would send an empty body on to the JSON reader.
  if (reply->status == 204) return std::nullopt;
  if (!success(reply->status)) return Failure("Could not fetch a valid release JSON from the remote");
  // Tested before parsing, so that an oversized manifest is reported as too large and not as
  // broken JSON.
  if (reply->cut) return Failure(http::too_large_text(manifest_limit));
  Json manifest;
  try {
    manifest = Json::parse(reply->body);
  } catch (const Json::parse_error& error) {
    return Failure("error decoding response body for url (" + url->text + "): " + parse_failure(error));
  }
  auto release = read_release(manifest);
  if (!release) return std::unexpected(release.error());
  // The test is for a different version, not for a newer one: a feed that names an older release
  // yields an update as well.
  bool differs = !same_version(config_.current, release->version);
  // The entry is looked up even for the same version: a feed without one is broken.
  auto entry = platform_entry(*release);
  if (!entry) return std::unexpected(entry.error());
  if (!differs) return std::nullopt;
  return Update{release->version.text(), std::move(entry->url), std::move(entry->signature),
                std::move(release->notes), std::move(release->pub_date)};
}

std::expected<PackageFile, std::string> Client::download(const Update& update) const {
  // This address comes from the feed, not from the configuration, so the check made when the
  // client was built does not cover it. It runs before the package file is created.
  if (update.package.scheme != "https")
    return Failure("The update package URL must use https: " + update.package.text);
  auto package = create_package_file(config_.target);
  if (!package) return std::unexpected(package.error());
  PackageWriter writer(*package, config_.package_limit);
  auto status = http::send(get(update.package.text, "application/octet-stream"), request_options(config_), writer);
  if (!status) return Failure(sending_failure(update.package.text, status.error()));
  // An answer outside 200 to 299 is reported with its number and phrase, for example 404 Not
  // Found, ahead of anything the writer recorded.
  if (!success(*status))
    return Failure("`Download request failed with status: " + std::to_string(*status) + " " +
                   std::string(reason_phrase(*status)) + "`");
  // A body the writer stopped leaves an incomplete file, so its own reason is returned here;
  // otherwise the signature check would be run on that partial file.
  if (auto failure = writer.failure()) return Failure(std::move(*failure));
  // The check runs on the file as written, after the whole body has arrived. It gets the version
  // the feed announced along with the signature and the configured key, and the package reaches
  // the caller only when it passes.
  auto verified = verify_package(package->file, {config_.pubkey, update.signature, update.version,
                                                 config_.require_signed_version});
  if (!verified) return std::unexpected(verified.error());
  return package;
}

}  // namespace lumra::updates
