/*
 * Normalises absolute URLs and builds the update feed's address. parse_url cleans the text, cuts
 * off scheme, fragment, query and authority in that order, and writes them back with each part
 * escaped by its own rule. feed_url sends its template through that parser, which turns the braces
 * in the path into %7B and %7D; fill_placeholders therefore looks for the encoded names as well as
 * the plain ones. Apart from the environment variable read for the base, results depend on the
 * arguments and build constants alone.
 */
#include "updates/url.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "platform/utf8.hpp"
#include "updates/target.hpp"

namespace lumra::updates {
namespace {

using Failure = std::unexpected<std::string>;

enum class Part { userinfo, path, query, special_query, fragment };

// The percent sign is in none of the sets, so an escape already in the input stays as it is: "%20"
// does not become "%2520".
bool must_escape(unsigned char c, Part part) {
  // Controls, the space, DEL and every non-ASCII byte are escaped in all parts; UTF-8 text is
  // therefore encoded byte by byte.
  if (c <= 0x20 || c >= 0x7F) return true;
  std::string_view extra;
  switch (part) {
    case Part::userinfo: extra = "\"#<>?`{}/:;=@[\\]^|"; break;
    case Part::path: extra = "\"#<>?`{}"; break;
    case Part::query: extra = "\"#<>"; break;
    case Part::special_query: extra = "\"#<>'"; break;
    case Part::fragment: extra = "\"<>`"; break;
  }
  return extra.find(static_cast<char>(c)) != std::string_view::npos;
}

// The predicate decides for each byte, which lets the URL parts and the version placeholder share
// this loop with different rules.
template <class Unsafe>
std::string percent_encoded(std::string_view text, Unsafe unsafe) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: 0xE9 gives the indexes 14 and 9 and so "%E9", while a negative char
  // would index outside the table.
  for (unsigned char c : text) {
    if (unsafe(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string escaped(std::string_view text, Part part) {
  return percent_encoded(text, [part](unsigned char c) { return must_escape(c, part); });
}

bool special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// An empty answer means no default, so port_text keeps every port given for such a scheme.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return "";
}

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Leading and trailing controls and blanks go; tabs and line breaks inside are dropped.
std::string cleaned(std::string_view text) {
  auto is_edge = [](unsigned char c) { return c <= 0x20; };
  while (!text.empty() && is_edge(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_edge(text.back())) text.remove_suffix(1);
  std::string out;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

std::optional<size_t> scheme_length(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (size_t i = 1; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == ':') return i;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> host_text(std::string_view host, bool special_scheme) {
  if (host.starts_with('[')) {
    // The shortest form accepted is four characters long, such as "[::]".
    if (!host.ends_with(']') || host.size() < 4) return Failure("invalid IPv6 address");
    for (unsigned char c : host.substr(1, host.size() - 2))
      if (!std::isxdigit(c) && c != ':' && c != '.') return Failure("invalid IPv6 address");
    return lower(host);
  }
  if (host.empty()) {
    if (special_scheme) return Failure("empty host");
    return std::string();
  }
  // International names are refused rather than converted. The percent sign is refused too, so an
  // escaped host doesn't pass.
  for (unsigned char c : host) {
    if (c >= 0x80) return Failure("invalid international domain name");
    if (c < 0x20 || c == 0x7F || std::string_view(" #%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
      return Failure("invalid domain character");
  }
  return lower(host);
}

std::expected<std::string, std::string> port_text(std::string_view port, std::string_view scheme) {
  if (port.empty()) return std::string();
  unsigned value = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end test rejects trailing characters as in "80a", and from_chars itself reports overflow.
  // The range test then catches values such as 70000.
  if (error != std::errc() || end != port.data() + port.size() || value > 65535)
    return Failure("invalid port number");
  // Writing the number anew drops leading zeros, so "0443" under https becomes "443" and vanishes
  // as the default port.
  std::string canonical = std::to_string(value);
  return canonical == default_port(scheme) ? std::string() : ":" + canonical;
}

std::expected<std::string, std::string> authority_text(std::string_view authority, std::string_view scheme) {
  std::string out;
  // The last "@" ends the user information. Earlier ones belong to it and are escaped: "a@b@host"
  // becomes "a%40b@host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    auto userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    out = escaped(userinfo.substr(0, colon), Part::userinfo);
    // Only the first colon separates name and password; later ones are escaped as %3A.
    if (colon != std::string_view::npos) out += ":" + escaped(userinfo.substr(colon + 1), Part::userinfo);
    out += '@';
    authority.remove_prefix(at + 1);
  }
  // Colons inside brackets belong to the address. In "[::1]:8080" the search finds "]:" at 4, and
  // the step below moves to the colon at 5, which leaves "[::1]" as host and "8080" as port.
  size_t port_at = authority.starts_with('[') ? authority.find("]:") : authority.rfind(':');
  if (authority.starts_with('[') && port_at != std::string_view::npos) ++port_at;
  auto host = host_text(authority.substr(0, port_at), special(scheme));
  if (!host) return host;
  auto port = port_text(port_at == std::string_view::npos ? "" : authority.substr(port_at + 1), scheme);
  if (!port) return port;
  return out + *host + *port;
}

// The build number fixed with the version: the identifier after "build" in its pre-release.
std::string build_text(const platform::SemVer& version) {
  // For a version 1.2.3-build.45 the identifiers are "build" and "45", and "45" is returned. With
  // nothing after "build" the result is empty.
  auto found = std::find(version.pre.begin(), version.pre.end(), "build");
  return found != version.pre.end() && found + 1 != version.pre.end() ? *(found + 1) : "";
}

// Blanks trimmed, an optional "+", then decimal digits.
std::optional<std::uint64_t> read_build_number(std::string_view text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // from_chars accepts neither a plus sign nor leading blanks, so both are removed first: " +42 "
  // reads as 42.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view input) {
  // The views cut below point into this string, so it has to live until the URL is written out.
  std::string text = cleaned(input);
  auto length = scheme_length(text);
  if (!length) return Failure("relative URL without a base");
  Url url{lower(std::string_view(text).substr(0, *length)), ""};
  std::string_view rest = std::string_view(text).substr(*length + 1);
  bool is_special = special(url.scheme);
  url.text = url.scheme + ":";

  std::string_view fragment, query;
  bool has_fragment = false, has_query = false;
  // The fragment goes first because a question mark after "#" belongs to it: "p?b#c?d" has the
  // query "b" and the fragment "c?d".
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    has_fragment = true;
  }
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
    has_query = true;
  }

  std::string path(rest);
  // Special schemes treat a backslash as a slash. This must happen before the authority is cut, as
  // it decides where the host ends.
  if (is_special) std::replace(path.begin(), path.end(), '\\', '/');
  std::string_view remaining = path;
  bool has_authority = is_special || remaining.starts_with("//");
  if (has_authority) {
    if (is_special)
      remaining.remove_prefix(std::min(remaining.find_first_not_of('/'), remaining.size()));
    else
      remaining.remove_prefix(2);
    size_t end = std::min(remaining.find('/'), remaining.size());
    auto authority = authority_text(remaining.substr(0, end), url.scheme);
    if (!authority) return std::unexpected(authority.error());
    url.text += "//" + *authority;
    remaining.remove_prefix(end);
  }
  if (is_special && remaining.empty()) remaining = "/";
  url.text += escaped(remaining, Part::path);
  // The flags, not the lengths, decide here, so a bare "?" or "#" at the end is kept.
  if (has_query) url.text += "?" + escaped(query, is_special ? Part::special_query : Part::query);
  if (has_fragment) url.text += "#" + escaped(fragment, Part::fragment);
  return url;
}

std::string fill_placeholders(std::string text, std::string_view current_version) {
  // The plus sign is escaped to keep build metadata intact: 1.2.3+4 is filled in as 1.2.3%2B4.
  std::string version = percent_encoded(current_version, [](unsigned char c) { return c < 0x20 || c >= 0x7F || c == '+'; });
  const std::array<std::pair<std::string_view, std::string_view>, 4> names{{
      {"current_version", version},
      {"target", os_name},
      {"arch", arch_name},
      {"bundle_type", bundle_type},
  }};
  auto replace_all = [&text](std::string_view from, std::string_view to) {
    // The search continues behind the inserted value, so a value that contains a placeholder can't
    // make the loop run forever.
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
  };
  // Paths carry the encoded braces, in the upper-case hex that percent_encoded writes. The plain
  // form survives in queries and fragments, where braces are not escaped.
  for (auto [name, value] : names) replace_all("%7B%7B" + std::string(name) + "%7D%7D", value);
  for (auto [name, value] : names) replace_all("{{" + std::string(name) + "}}", value);
  return text;
}

std::expected<Url, std::string> feed_url(std::string_view base, std::string_view slug,
                                         const platform::SemVer& current) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string text = std::string(base) + "/api/updates/" + std::string(slug) +
                     "/{{target}}/{{arch}}/{{current_version}}";
  // A version without a readable build number gets no query at all; 1.2.3-build.45 gets
  // "?build=45".
  if (auto build = read_build_number(build_text(current))) text += "?build=" + std::to_string(*build);
  auto url = parse_url(text);
  if (!url) return Failure("bad update URL " + text + ": " + url.error());
  return url;
}

std::string feed_base() {
  const char* value = std::getenv("LUMRA_UPDATES_URL");
  if (value && platform::valid_utf8(value)) return value;
  return LUMRA_UPDATES_BASE;
}

}  // namespace lumra::updates
