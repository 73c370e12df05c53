/*
 * Turns the feed's JSON manifest into a `Release` and picks the download entry for this platform.
 * `read_release` checks version, notes and date in that order, then the downloads, and returns the
 * first failure's text. Downloads come as a `platforms` map or as one top-level `url` and
 * `signature`, and only one of these forms is filled in. `platform_entry` works on that result: a
 * flat entry wins, otherwise the platform keys are tried from the more specific to the general
 * one.
 */
#include "updates/release.hpp"

#include <cctype>

#include "core/args.hpp"
#include "core/json_writer.hpp"
#include "updates/target.hpp"
#include "updates/version.hpp"

namespace lumra::updates {
namespace {

using Failure = std::unexpected<std::string>;

std::string in_field(std::string detail, std::string_view key) {
  return detail + " for `" + std::string(key) + "`";
}

// A member that may be absent or null.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, std::string_view key) {
  auto found = object.find(key);
  // Absent and null both succeed with an empty optional, while an empty string counts as a value.
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) return Failure(in_field(mismatch(*found, "a string"), key));
  return found->get<std::string>();
}

// With neither key present the lookup uses `version`, so the error names that field. A `version`
// of null still takes precedence over `name` and fails as a non-string.
std::expected<platform::SemVer, std::string> read_version(const Json& manifest) {
  // `name` stands in for `version` when only it is given.
  std::string_view key = manifest.contains("version") || !manifest.contains("name") ? "version" : "name";
  auto found = manifest.find(key);
  if (found == manifest.end()) return Failure("missing field `version`");
  if (!found->is_string()) return Failure(in_field(mismatch(*found, "a string"), key));
  const auto& text = found->get_ref<const std::string&>();
  auto version = parse_release_version(text);
  if (!version) return Failure("invalid value for `" + std::string(key) + "`: " + compact(Json(text)) +
                               " is not a semantic version");
  return *version;
}

// Both fields are required here, and a null is reported as a wrong type, unlike in the flat form,
// where it counts as not set.
std::expected<PlatformEntry, std::string> read_entry(const Json& entry, std::string_view key) {
  if (!entry.is_object())
    return Failure(mismatch(entry, "a platform entry") + " for platform `" + std::string(key) + "`");
  PlatformEntry out;
  for (std::string_view field : {"url", "signature"}) {
    auto found = entry.find(field);
    std::string where = "`" + std::string(field) + "` of platform `" + std::string(key) + "`";
    if (found == entry.end()) return Failure("missing field " + where);
    if (!found->is_string()) return Failure(mismatch(*found, "a string") + " for " + where);
    if (field == "signature") {
      out.signature = found->get<std::string>();
      continue;
    }
    auto url = parse_url(found->get_ref<const std::string&>());
    if (!url) return Failure("invalid value for " + where + ": " + url.error());
    out.url = std::move(*url);
  }
  return out;
}

// The flat form: the top-level `url` and `signature`, each required.
std::expected<PlatformEntry, std::string> read_flat_entry(const Json& manifest) {
  PlatformEntry out;
  for (std::string_view field : {"url", "signature"}) {
    auto text = optional_text(manifest, field);
    if (!text) return std::unexpected(text.error());
    // `text` is an optional inside an expected: the line above handles a wrong type, this one an
    // absent or null field.
    if (!*text) return Failure("the `" + std::string(field) + "` field was not set on the updater response");
    if (field == "signature") {
      out.signature = std::move(**text);
      continue;
    }
    auto url = parse_url(**text);
    if (!url) return Failure("invalid value for `url`: " + url.error());
    out.url = std::move(*url);
  }
  return out;
}

// A small cursor over an RFC 3339 date-time.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  // Returns nothing for a well-formed date. The cursor only moves forward and is not reset, so
  // this works once per reader. "2024-02-30T10:00:00Z" passes the syntax steps, then fails the
  // range test because that February has 29 days.
  std::optional<std::string> fault() {
    int year, month, day, hour, minute, second;
    // The chain stops at the first step that fails, so `error_` describes the leftmost fault.
    if (!number(4, year) || !literal("-") || !number(2, month) || !literal("-") || !number(2, day) ||
        !literal("Tt") || !number(2, hour) || !literal(":") || !number(2, minute) || !literal(":") ||
        !number(2, second))
      return error_;
    // A fraction may have any number of digits, which are skipped unread, but at least one is
    // needed: "10:00:00.Z" is refused.
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      size_t digits = 0;
      while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) ++at_, ++digits;
      if (digits == 0) return end_or_invalid();
    }
    int offset_hour = 0, offset_minute = 0;
    if (at_ < text_.size() && (text_[at_] == 'Z' || text_[at_] == 'z')) {
      // The offset is mandatory: a text that ends after the seconds falls through to `literal` and
      // gives "premature end of input".
      ++at_;
    } else if (!literal("+-") || !number(2, offset_hour) || !literal(":") || !number(2, offset_minute)) {
      return error_;
    }
    if (at_ != text_.size()) return "trailing input";
    // The month is tested before `days_in`, which uses it as an array index. Second 60 is let
    // through for leap seconds, whatever the time of day.
    if (month < 1 || month > 12 || day < 1 || day > days_in(year, month) || hour > 23 || minute > 59 ||
        second > 60 || offset_hour > 23 || offset_minute > 59)
      return "input is out of range";
    return std::nullopt;
  }

 private:
  static int days_in(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 and 2024 are leap years, 1900 is not.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
  }
  std::string end_or_invalid() {
    return at_ >= text_.size() ? "premature end of input" : "input contains invalid characters";
  }
  // Takes exactly `width` digits, at most 4 in the calls above, so `out` cannot overflow. On
  // "20x4" it stops at the "x" with the cursor on it, which lets `end_or_invalid` tell a bad
  // character from the end of the text.
  bool number(int width, int& out) {
    out = 0;
    for (int i = 0; i < width; ++i, ++at_) {
      if (at_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[at_]))) {
        error_ = end_or_invalid();
        return false;
      }
      out = out * 10 + (text_[at_] - '0');
    }
    return true;
  }
  // Consumes one character that may be any of those given; it does not match them as a sequence.
  bool literal(std::string_view any_of) {
    if (at_ < text_.size() && any_of.find(text_[at_]) != std::string_view::npos) {
      ++at_;
      return true;
    }
    error_ = end_or_invalid();
    return false;
  }

  std::string_view text_;
  size_t at_ = 0;
  std::string error_;
};

}  // namespace

std::optional<std::string> rfc3339_fault(std::string_view text) { return DateReader(text).fault(); }

std::expected<Release, std::string> read_release(const Json& manifest) {
  if (!manifest.is_object()) return Failure(mismatch(manifest, "a release manifest object"));
  Release release;
  auto version = read_version(manifest);
  if (!version) return std::unexpected(version.error());
  release.version = std::move(*version);
  auto notes = optional_text(manifest, "notes");
  if (!notes) return std::unexpected(notes.error());
  release.notes = std::move(*notes);
  auto date = optional_text(manifest, "pub_date");
  if (!date) return std::unexpected(date.error());
  if (*date) {
    // The date is only validated; the text is kept as the feed wrote it.
    if (auto fault = rfc3339_fault(**date)) return Failure("invalid value for `pub_date`: " + *fault);
  }
  release.pub_date = std::move(*date);

  auto platforms = manifest.find("platforms");
  // A null map counts as absent and selects the flat form. An empty object does not: it leaves
  // `platforms` empty, and `platform_entry` then reports that no key was found.
  if (platforms == manifest.end() || platforms->is_null()) {
    auto flat = read_flat_entry(manifest);
    if (!flat) return std::unexpected(flat.error());
    release.flat = std::move(*flat);
    return release;
  }
  if (!platforms->is_object()) return Failure(in_field(mismatch(*platforms, "a map of platform entries"), "platforms"));
  // Entries of other platforms are read as well, so one malformed entry refuses the whole
  // manifest.
  for (const auto& [key, entry] : platforms->items()) {
    auto read = read_entry(entry, key);
    if (!read) return std::unexpected(read.error());
    release.platforms.emplace(key, std::move(*read));
  }
  return release;
}

// The order is the preference: the key with the bundle type comes first, then the plain system and
// architecture.
std::vector<std::string> platform_keys() {
  std::string base = std::string(os_name) + "-" + std::string(arch_name);
  return {base + "-" + std::string(bundle_type), base};
}

std::expected<PlatformEntry, std::string> platform_entry(const Release& release) {
  // A flat entry carries no platform key, so it is returned without any comparison.
  if (release.flat) return *release.flat;
  auto keys = platform_keys();
  for (const auto& key : keys)
    if (auto found = release.platforms.find(key); found != release.platforms.end()) return found->second;
  // The message lists the keys that were tried, in order, not those the manifest offers.
  std::string listed;
  for (const auto& key : keys) listed += (listed.empty() ? "" : ", ") + compact(Json(key));
  return Failure("None of the fallback platforms `[" + listed + "]` were found in the response `platforms` object");
}

}  // namespace lumra::updates
