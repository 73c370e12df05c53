/*
 * Sends an HTTP request through libcurl and passes the reply to a Receiver piece by piece,
 * following redirects here instead of inside libcurl. send loops with a fresh Hop for each
 * request: a Hop either delivers the answer or returns the next address, and send then adjusts
 * method, body and headers. During a transfer libcurl's callbacks record in the Hop's flags why
 * they ended it, and perform reads those flags afterwards to choose between result and error.
 * fetch takes the same path with a Collector that gathers the body up to a limit.
 */
#include "platform/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace lumra::platform::http {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
  void operator()(char* text) const { curl_free(text); }
};

// Concurrent first callers wait in call_once until the one initialisation is done, so send creates
// no handle before the library is set up.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl alone reads only its built-in bundle; this makes SSL_CERT_FILE and
// SSL_CERT_DIR count as they do for every OpenSSL program.
CURLcode load_default_verify_paths(CURL*, void* ssl_context, void*) {
  return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_context)) == 1 ? CURLE_OK
                                                                                  : CURLE_SSL_CACERT_BADFILE;
}

std::string lower(std::string text) {
  // The parameter is unsigned because std::tolower is undefined for the negative values a plain
  // char can hold.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// "scheme://host:port" with the default port filled in; empty when it does not parse.
std::string origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK) return "";
    // The text from curl_url_get is the caller's to free; owned does so after the return value has
    // been copied from it.
    std::unique_ptr<char, TextFree> owned(text);
    return text;
  };
  std::string scheme = part(CURLUPART_SCHEME, 0), host = part(CURLUPART_HOST, 0);
  if (scheme.empty() || host.empty()) return "";
  // Case is levelled and a missing port becomes the scheme's default, so an https address without
  // a port and the same host with port 443 compare as one origin.
  return lower(scheme) + "://" + lower(host) + ":" + part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_credential(const std::string& header) {
  std::string name = lower(header.substr(0, header.find(':')));
  return name == "authorization" || name == "cookie" || name == "proxy-authorization";
}

// One request on one easy handle; redirects are not followed by libcurl.
class Hop {
 public:
  // Receiver and options are held by reference and must outlive the Hop. A Hop serves one request:
  // status_sent_, stopped_, halted_ and idle_expired_ are not reset.
  Hop(Receiver& receiver, const Options& options, bool follows)
      : receiver_(receiver), options_(options), follows_(follows) {}

  struct Outcome {
    long status = 0;
    std::optional<std::string> redirect;  // a redirect to follow instead of an answer
  };

  std::expected<Outcome, std::string> perform(const Request& request, bool redirected) {
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) return std::unexpected(std::string("cannot create an HTTP request"));
    easy_ = easy.get();
    char error[CURL_ERROR_SIZE] = "";
    std::unique_ptr<curl_slist, ListFree> headers;
    // Released before each append because curl_slist_append returns the head of the same list,
    // which reset would otherwise free while taking it over.
    for (const auto& header : request.headers) headers.reset(curl_slist_append(headers.release(), header.c_str()));
    // No "Expect: 100-continue" round trip before a larger body.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));

    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
    // Keeps libcurl from using signals for its timeouts, which does not go with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, load_default_verify_paths);
    // The redirect list counts from the second request on and falls back to the general one when
    // empty; with both empty, libcurl's own default stands.
    const std::string& protocols =
        redirected && !options_.redirect_protocols.empty() ? options_.redirect_protocols : options_.protocols;
    if (!protocols.empty()) curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols.c_str());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    if (options_.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent->c_str());
    if (options_.connect_limit)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_limit->count()));
    if (request.method == "POST" || request.body) {
      // libcurl does not copy these bytes, so they must live until the transfer ends. A POST
      // without a body points at the member empty_ with size 0; with a null pointer libcurl would
      // ask its read callback for data.
      const std::string& body = request.body ? *request.body : empty_;
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // The progress callback is off by default and is turned on when there is an idle limit or a
    // stop token for it to check.
    if (options_.idle_limit || options_.stop.stop_possible()) {
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    }

    last_activity_ = Clock::now();
    CURLcode code = curl_easy_perform(e);
    // Read before the result code, since a stop reaches libcurl as a failed callback and would
    // otherwise be reported as a plain transfer error.
    if (halted_) return std::unexpected(std::string(stopped_text));
    // A write error with stopped_ set means the receiver wanted no more, which counts as a
    // completed request.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && stopped_)) {
      if (idle_expired_)
        return std::unexpected("Operation timed out: nothing received for " +
                               std::to_string(options_.idle_limit->count()) + " milliseconds");
      return std::unexpected(std::string(error[0] ? error : curl_easy_strerror(code)));
    }
    // Looked for before the status is reported, so that the receiver is not told of a reply that
    // send goes on from.
    if (auto target = redirect_target()) return Outcome{status(), std::move(target)};
    // A reply without a body never reaches on_body, so its status is delivered here; nothing is
    // left to refuse, hence the ignored result.
    if (!status_sent_) {
      status_sent_ = true;
      receiver_.status(status());
    }
    return Outcome{status(), std::nullopt};
  }

 private:
  long status() const {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // Where this reply sends us, when it is a redirect we follow.
  std::optional<std::string> redirect_target() const {
    if (!follows_ || !is_redirect(status())) return std::nullopt;
    // The handle owns this string, so it is copied before perform frees the handle. libcurl has
    // already resolved a relative Location against the request's address.
    char* location = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) return std::nullopt;
    return std::string(location);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* hop = static_cast<Hop*>(self);
    hop->last_activity_ = Clock::now();
    // A status line opens a new header block, as after an interim reply, so a Location from the
    // block before is forgotten. The 9 is the length of "location:".
    std::string_view line(data, size * count);
    // libcurl names the redirect's target only once the transfer is over; its
    // body must be told apart before that.
    if (line.starts_with("HTTP/")) hop->has_location_ = false;
    else if (lower(std::string(line.substr(0, 9))) == "location:") hop->has_location_ = true;
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* hop = static_cast<Hop*>(self);
    hop->last_activity_ = Clock::now();
    size_t bytes = size * count;
    if (hop->options_.stop.stop_requested()) {
      hop->halted_ = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (!hop->status_sent_) {
      // A redirect's own body is nobody's answer.
      if (hop->follows_ && hop->has_location_ && is_redirect(hop->status())) return bytes;
      // Set before the receiver is asked, so a refusal does not make perform report the status a
      // second time.
      hop->status_sent_ = true;
      if (!hop->receiver_.status(hop->status())) {
        hop->stopped_ = true;
        return CURL_WRITEFUNC_ERROR;
      }
    }
    if (!hop->receiver_.body(std::string_view(data, bytes))) {
      hop->stopped_ = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
  }

  // libcurl calls this about once a second even while no data moves, which lets a stop or the idle
  // limit end a silent connection. A nonzero return aborts the transfer.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto* hop = static_cast<Hop*>(self);
    if (hop->options_.stop.stop_requested()) {
      hop->halted_ = true;
      return 1;
    }
    if (!hop->options_.idle_limit) return 0;
    auto now = Clock::now();
    // The total changes when bytes have gone out, so a long upload is not idle while the reply is
    // still to come. Received data is noted in on_header and on_body.
    if (uploaded != hop->uploaded_) {
      hop->uploaded_ = uploaded;
      hop->last_activity_ = now;
    }
    // With a limit of 5000 ms and the last activity at second 1, a call at second 6 still goes on
    // and the next one after it gives up.
    if (now - hop->last_activity_ > *hop->options_.idle_limit) {
      hop->idle_expired_ = true;
      return 1;
    }
    return 0;
  }

  Receiver& receiver_;
  const Options& options_;
  bool follows_;
  // Borrowed from the owner local to perform, so valid just while perform runs.
  CURL* easy_ = nullptr;
  bool status_sent_ = false;
  bool stopped_ = false;
  bool idle_expired_ = false;
  bool halted_ = false;  // by the options' stop token
  bool has_location_ = false;
  Clock::time_point last_activity_;
  curl_off_t uploaded_ = 0;
  const std::string empty_;
};

class Collector : public Receiver {
 public:
  explicit Collector(const BodyLimits& limits) : limits_(limits) {}
  bool status(long code) override {
    // The status arrives before the first piece and picks the limit. A limit of 0 declines the
    // body altogether, and the response is then not marked as cut.
    limit_ = code >= 400 ? limits_.error : limits_.success;
    return limit_ > 0;
  }
  bool body(std::string_view piece) override {
    // The body never outgrows limit_, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a piece of 2 is taken whole; a piece of 5 adds its first 2 bytes, sets cut and
    // ends the transfer.
    if (piece.size() > limit_ - response_.body.size()) {
      response_.body += piece.substr(0, limit_ - response_.body.size());
      response_.cut = true;
      return false;
    }
    response_.body += piece;
    return true;
  }
  Response take(long status) {
    response_.status = status;
    return std::move(response_);
  }

 private:
  const BodyLimits& limits_;
  std::size_t limit_ = 0;
  Response response_;
};

}  // namespace

std::expected<long, std::string> send(const Request& request, const Options& options, Receiver& receiver) {
  global_init();
  Request current = request;
  for (int hops = 0;; ++hops) {
    Hop hop(receiver, options, options.redirects != Redirects::none);
    auto outcome = hop.perform(current, hops > 0);
    if (!outcome) return std::unexpected(outcome.error());
    if (!outcome->redirect) return outcome->status;
    // hops is the number of redirects already followed: a maximum of 3 allows four requests, and a
    // redirect in reply to the fourth is the error.
    if (hops >= options.max_redirects)
      return std::unexpected("Maximum (" + std::to_string(options.max_redirects) + ") redirects followed");
    const std::string& next = *outcome->redirect;
    // An address that does not parse has an empty origin. Two of those would compare equal, so an
    // empty one is treated as another origin.
    if (origin_of(next) != origin_of(current.url) || origin_of(next).empty()) {
      if (options.redirects == Redirects::same_origin)
        return std::unexpected("Refused a redirect to another origin: " + next);
      // Erased from the working copy for good: a later redirect back to the first origin goes
      // without them too.
      std::erase_if(current.headers, is_credential);
    }
    // As browsers do: only 307 and 308 repeat a POST with its body.
    if (outcome->status != 307 && outcome->status != 308) {
      current.method = "GET";
      current.body.reset();
    }
    current.url = next;
  }
}

std::expected<Response, std::string> fetch(const Request& request, const Options& options,
                                           const BodyLimits& limits) {
  Collector collector(limits);
  auto status = send(request, options, collector);
  if (!status) return std::unexpected(status.error());
  // A reply cut at its limit is still a success here, so callers tell it by the cut flag.
  return collector.take(*status);
}

std::string size_text(std::size_t bytes) {
  static constexpr std::pair<std::size_t, std::string_view> units[] = {
      {std::size_t(1) << 30, "GiB"}, {std::size_t(1) << 20, "MiB"}, {std::size_t(1) << 10, "KiB"}};
  // Takes the largest unit that divides the size evenly, which keeps the text exact: 1572864 gives
  // "1536 KiB" and 1500 gives "1500 bytes".
  for (auto [unit, name] : units)
    if (bytes >= unit && bytes % unit == 0) return std::to_string(bytes / unit) + " " + std::string(name);
  return std::to_string(bytes) + " bytes";
}

std::string too_large_text(std::size_t limit) { return "The reply was larger than " + size_text(limit) + "."; }

}  // namespace lumra::platform::http
