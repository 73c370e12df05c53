#pragma once
// Blocking HTTP requests over libcurl, one easy handle per request.
//
// The certificate and the host name are always verified, against OpenSSL's default
// verify paths (so SSL_CERT_FILE and SSL_CERT_DIR choose the trust store, as for
// any OpenSSL program). Everything else is the caller's: which schemes, which
// redirects, the time limits, the user agent. Nothing is limited unless asked.
//
//   http::Options options;
//   options.protocols = "https";
//   options.redirects = http::Redirects::same_origin;
//   options.connect_limit = std::chrono::seconds(20);
//   options.idle_limit = std::chrono::seconds(300);
//   auto got = http::fetch({.method = "GET", .url = url, .headers = {"Accept: application/json"}}, options);
//   if (!got) ...got.error()...            // no reply: libcurl's text, e.g. "SSL certificate problem: ..."
//   else if (got->status >= 400) ...
//
// A streamed body goes through a Receiver instead: its status first, then the body
// in pieces as they arrive; either may stop the transfer. A stop token in the
// options ends a request that waits, too (libcurl asks about once a second).
#include <chrono>
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace lumra::platform::http {

enum class Redirects {
  none,         // a 3xx reply is the answer
  same_origin,  // followed while scheme, host and port stay; leaving them fails the request
  any,          // followed anywhere; credentials are dropped when the origin changes
};

struct Options {
  // Schemes the request may use, in libcurl's list form ("https"); empty: libcurl's own set.
  std::string protocols;
  // Schemes a followed redirect may go to; empty: the same as `protocols`.
  std::string redirect_protocols;
  Redirects redirects = Redirects::none;
  int max_redirects = 5;
  std::optional<std::chrono::milliseconds> connect_limit;
  // The longest wait for the next byte, from the start of the request on.
  std::optional<std::chrono::milliseconds> idle_limit;
  // None: no User-Agent header at all.
  std::optional<std::string> user_agent;
  // Once stopped, the request ends with `stopped_text`.
  std::stop_token stop;
};

inline constexpr std::string_view stopped_text = "the request was stopped";

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers = {};  // "Name: value"
  std::optional<std::string> body = {};
};

// The final reply of a request (redirects that are followed never reach it).
class Receiver {
 public:
  virtual ~Receiver() = default;
  // Once, before any body; false ends the transfer without reading the body.
  virtual bool status(long code) = 0;
  // False ends the transfer; what was received so far stays received.
  virtual bool body(std::string_view piece) = 0;
};

// The final status, or the failure's text when no reply came (a receiver that
// stopped the transfer is no failure).
std::expected<long, std::string> send(const Request& request, const Options& options, Receiver& receiver);

// How much of a reply's body `fetch` keeps: a body that goes on past its limit is
// cut there and the transfer ends.
struct BodyLimits {
  std::size_t success = std::numeric_limits<std::size_t>::max();  // status below 400
  std::size_t error = std::numeric_limits<std::size_t>::max();    // 400 and above; 0 reads none
};

struct Response {
  long status = 0;
  std::string body;
  bool cut = false;  // the body went on past its limit
};

// The reply in memory, its body within `limits`.
std::expected<Response, std::string> fetch(const Request& request, const Options& options,
                                           const BodyLimits& limits = {});

// "32 MiB", "64 KiB", "1 GiB", or "N bytes" when no binary unit divides it.
std::string size_text(std::size_t bytes);

// "The reply was larger than 32 MiB."
std::string too_large_text(std::size_t limit);

}  // namespace lumra::platform::http
