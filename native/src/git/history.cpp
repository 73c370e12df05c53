#include <algorithm>

#include <nlohmann/json.hpp>

#include "git/ops.hpp"
#include "platform/utf8.hpp"
#include "shell/shell.hpp"

namespace lumra::git {
namespace {

constexpr std::uint32_t log_limit = 500;

// A diff of git's own making: no external diff program, no text conversion.
const ArgList plain_diff{"--no-color", "--no-ext-diff", "--no-textconv"};

ArgList diff_args(ArgList lead, const ArgList& rest) {
  lead.insert(lead.end(), plain_diff.begin(), plain_diff.end());
  lead.insert(lead.end(), rest.begin(), rest.end());
  return lead;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    auto end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string_view strip_line_ends(std::string_view text) {
  auto is_end = [](char c) { return c == '\n' || c == '\r'; };
  while (!text.empty() && is_end(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_end(text.back())) text.remove_suffix(1);
  return text;
}

// Output lines: no empty entry after a final line feed, CR before LF dropped.
std::vector<std::string> lines(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return {};
  auto found = split(text, '\n');
  for (auto& line : found)
    if (line.ends_with('\r')) line.pop_back();
  return found;
}

Outcome<std::vector<std::string>> refs(const std::string& repo, const char* prefix) {
  auto listed = read_text(repo, {"for-each-ref", "--format=%(refname:lstrip=2)", prefix});
  if (!listed) return std::unexpected(listed.error());
  return lines(*listed);
}

}  // namespace

Json to_json(const std::vector<LogEntry>& log) {
  Json list = Json::array();
  for (const auto& entry : log)
    list.push_back({{"hash", entry.hash}, {"short", entry.short_hash}, {"subject", entry.subject},
                    {"author", entry.author}, {"when", entry.when}});
  return list;
}

Json to_json(const Branches& branches) {
  return Json{{"current", branches.current}, {"local", branches.local}, {"remote", branches.remote}};
}

std::vector<LogEntry> log(const std::string& repo, std::uint32_t count) {
  auto n = std::clamp<std::uint32_t>(count, 1, log_limit);
  // Without --no-show-signature a repository's log.showSignature runs gpg and puts its words first.
  auto printed = read_text(repo, {"log", "-" + std::to_string(n), "--no-show-signature",
                            "--format=%H%x1f%h%x1f%s%x1f%an%x1f%ar%x1e"});
  if (!printed) return {};
  std::vector<LogEntry> entries;
  for (const auto& record : split(*printed, '\x1e')) {
    auto parts = split(strip_line_ends(record), '\x1f');
    if (parts.size() < 5) continue;
    entries.push_back({parts[0], parts[1], parts[2], parts[3], parts[4]});
  }
  return entries;
}

Outcome<std::string> diff(const std::string& repo, const std::string& path, bool staged, bool untracked) {
  if (untracked) {
    // A file git does not know yet: compared with nothing, by file name.
    return read_output(repo, diff_args({"diff", "--no-index"}, {"--", "/dev/null", path}));
  }
  ArgList lead = staged ? ArgList{"diff", "--cached"} : ArgList{"diff"};
  return read_text(repo, diff_args(lead, {"--", literal(path)}));
}

Outcome<std::string> diff_all(const std::string& repo, bool staged) {
  ArgList lead = staged ? ArgList{"diff", "--cached"} : ArgList{"diff"};
  return read_text(repo, diff_args(lead, {"--stat=120", "--patch"}));
}

std::string show(const std::string& repo, const std::string& spec) {
  // A spec such as "--output=FILE" must stay an object name. A spec may name a
  // commit (a submodule entry, a replaced blob): its patch and signature must not
  // run the repository's own programs.
  auto shown = read_bytes(repo, {"show", "--no-ext-diff", "--no-textconv", "--no-show-signature", "--end-of-options", spec});
  return shown ? platform::make_valid_utf8(*shown) : std::string();
}

Outcome<Branches> branches(const std::string& repo) {
  Branches found;
  if (auto current = read_text(repo, {"rev-parse", "--abbrev-ref", "HEAD"})) found.current = shell::trim_white_space(*current);
  auto local = refs(repo, "refs/heads/");
  if (!local) return std::unexpected(local.error());
  auto remote = refs(repo, "refs/remotes/");
  if (!remote) return std::unexpected(remote.error());
  found.local = std::move(*local);
  std::erase_if(*remote, [](const std::string& name) { return name.size() >= 5 && name.ends_with("/HEAD"); });
  found.remote = std::move(*remote);
  return found;
}

Outcome<void> checkout(const std::string& repo, const std::string& name, bool create) {
  if (create) {
    // git refuses a name starting with "-" after -b itself.
    return succeeded(run(repo, {"checkout", "-b", name}));
  }
  // "--" keeps a name from meaning a file, and a leading "-" from meaning an option.
  if (name.starts_with('-')) return not_a_branch_name(name);
  return succeeded(run(repo, {"checkout", name, "--"}));
}

}  // namespace lumra::git
