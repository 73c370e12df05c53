/*
 * Learns the environment and search path of the user's login shell and starts child programs with
 * them. The first request for the path runs the shell to capture its environment, takes PATH from
 * there or asks the shell a second time, merges it with our own PATH and some known folders, and
 * keeps the result in function-local statics for the rest of the run. Child descriptions are
 * layered on top: the general one sets the path and drops agent variables, the git one adds
 * settings through the environment, and the one for reads adds filter switches and a limit on
 * silence.
 */
#include "shell/shell.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/thread.hpp"
#include "platform/utf8.hpp"
#include "shell/git_filters.hpp"

extern char** environ;

namespace lumra::shell {
namespace {

constexpr std::string_view marker = "__LUMRA_IDE_ENV__";
constexpr std::array<std::string_view, 3> agent_prefixes = {"CLAUDE", "CODEX_SANDBOX", "GROK_SESSION"};
constexpr std::array<std::string_view, 6> fixed_folders = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin",
                                                            "/bin", "/usr/sbin", "/sbin"};
constexpr std::array<std::string_view, 5> tool_folders = {"/.lumra/bin", "/.local/bin", "/.grok/bin",
                                                           "/.codex/bin", "/.cargo/bin"};

using Clock = std::chrono::steady_clock;

// Both runs of this process share one time budget, counted from the first.
std::chrono::milliseconds login_time_left() {
  // The deadline is fixed at the first call, so the second run gets what the first left over:
  // after a capture of 7 seconds out of 10, at most 3 remain. Time spent between the two runs
  // counts as well.
  static const auto deadline = Clock::now() + login_shell_limit;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// Tells whether a white-space character starts at byte at, which must lie inside the text. The
// width is meaningful only when the answer is true; otherwise it is left at 1.
bool is_space(std::string_view text, std::size_t at, std::size_t& width) {
  unsigned char byte = static_cast<unsigned char>(text[at]);
  width = 1;
  if (byte == ' ' || (byte >= '\t' && byte <= '\r')) return true;
  // The white space outside ASCII, as UTF-8 sequences.
  static constexpr std::string_view wide[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
                                              "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  // Near the end of the text substr returns fewer bytes, so a cut-off sequence simply fails to
  // match.
  for (std::string_view space : wide) {
    if (text.substr(at, space.size()) == space) {
      width = space.size();
      return true;
    }
  }
  // These share their first two bytes, so the third is tested by range; the length check keeps
  // that read inside the text.
  if (text.substr(at, 2) == "\xE2\x80" && at + 2 < text.size()) {
    unsigned char last = static_cast<unsigned char>(text[at + 2]);
    if (last >= 0x80 && last <= 0x8A) {  // U+2000 to U+200A
      width = 3;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty() && is_space(text, 0, width)) text.remove_prefix(width);
  // The end is trimmed by trying starts 1, 2 and 3 bytes back, since a UTF-8 sequence is
  // recognised from its first byte. For text ending in C2 A0, one byte back finds no match and two
  // back finds width 2, which is removed. The width must equal the distance: in a space followed
  // by x, two back finds a space of width 1, and the x has to stay.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
      std::size_t at = text.size() - back;
      if (is_space(text, at, width) && width == back) {
        text.remove_suffix(back);
        trimmed = true;
        break;
      }
    }
  }
  return std::string(text);
}

namespace {

std::optional<std::string> login_search_path() {
  for (const auto& [name, value] : login_env()) {
    if (name != "PATH") continue;
    std::string trimmed = trim_white_space(value);
    if (!trimmed.empty()) return trimmed;
    // Only the first PATH entry counts; a blank one leads to the question below.
    break;
  }
  // The start-up files gave no usable PATH: ask the shell for its own.
  auto asked = platform::Command(user_shell())
                   .args({"-lc", "printf '%s' \"$PATH\""})
                   .group(platform::Group::new_session)
                   .output(login_time_left());
  if (!asked || asked->timed_out || !platform::valid_utf8(asked->out)) return std::nullopt;
  std::string trimmed = trim_white_space(asked->out);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> own_search_path() {
  const char* own = std::getenv("PATH");
  if (!own || !platform::valid_utf8(own)) return std::nullopt;
  return std::string(own);
}

std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return std::nullopt;
  return platform::make_valid_utf8(home);
}

// Keeps folders in the order they were first added, so an earlier source outranks a later one.
// Repeats are found by exact text: /bin and /bin/ would both stay.
class FolderList {
 public:
  void add(std::string_view folder) {
    // An empty PATH segment conventionally means the current folder, so dropping it keeps the
    // folder a child happens to run in off the search path.
    if (folder.empty()) return;
    for (const auto& known : folders_)
      if (known == folder) return;
    folders_.emplace_back(folder);
  }
  void add_segments(std::string_view joined) {
    for (std::size_t start = 0;;) {
      std::size_t end = joined.find(':', start);
      add(joined.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) return;
      start = end + 1;
    }
  }
  std::string joined() const {
    std::string text;
    for (const auto& folder : folders_) {
      if (!text.empty()) text += ':';
      text += folder;
    }
    return text;
  }

 private:
  std::vector<std::string> folders_;
};

}  // namespace

std::string user_shell() {
  const char* value = std::getenv("SHELL");
  if (value && *value && platform::valid_utf8(value)) return value;
  return "/bin/zsh";
}

std::vector<std::string> inherited_agent_vars() {
  std::vector<std::string> names;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    if (!platform::valid_utf8(name)) continue;
    for (std::string_view prefix : agent_prefixes) {
      if (name.starts_with(prefix)) {
        names.emplace_back(name);
        break;
      }
    }
  }
  return names;
}

std::vector<EnvPair> parse_env(std::string_view text) {
  std::vector<EnvPair> pairs;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\0', start);
    // A last piece without its closing NUL still counts; start then passes the end of the text and
    // the loop stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    // The first = splits the piece, so A=b=c gives the name A and the value b=c.
    std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = piece.substr(0, equals);
    if (name.empty() || name.find('\n') != std::string_view::npos) continue;
    pairs.emplace_back(std::string(name), std::string(piece.substr(equals + 1)));
  }
  return pairs;
}

std::vector<EnvPair> read_login_env(const std::string& shell, std::chrono::milliseconds limit) {
  platform::Command capture(shell);
  // In a session (and so a group) of its own: the time-out ends whatever the
  // start-up files started too, and without our terminal nothing in them can stop
  // the shell by touching it.
  capture.args({"-lc", "printf " + std::string(marker) + "; /usr/bin/env -0"})
      .std_err(platform::Stdio::null)
      .group(platform::Group::new_session);
  for (const auto& name : inherited_agent_vars()) capture.env_remove(name);
  auto captured = capture.output(limit);
  if (!captured || captured->timed_out) return {};
  std::string text = platform::make_valid_utf8(captured->out);
  // Whatever the start-up files printed comes before the marker. Without this cut it would run
  // into the name of the first variable.
  std::size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  return parse_env(std::string_view(text).substr(at + marker.size()));
}

const std::vector<EnvPair>& login_env() {
  // The empty result of a failed capture is kept like any other, so the environment is not asked
  // for again in this run.
  static const std::vector<EnvPair> captured = read_login_env(user_shell(), login_time_left());
  return captured;
}

// With a login path of /usr/bin:/x, our own path /bin and no home, the result is
// /usr/bin:/x:/bin:/opt/homebrew/bin:/usr/local/bin:/usr/sbin:/sbin. The fixed folders fill in
// what is absent and do not move folders already listed.
std::string assemble_search_path(const std::optional<std::string>& login_search_path,
                                 const std::optional<std::string>& own_search_path,
                                 const std::optional<std::string>& home) {
  FolderList list;
  if (login_search_path) list.add_segments(*login_search_path);
  if (own_search_path) list.add_segments(*own_search_path);
  for (std::string_view folder : fixed_folders) list.add(folder);
  if (home)
    for (std::string_view folder : tool_folders) list.add(*home + std::string(folder));
  return list.joined();
}

namespace {
// Answers whether the path is known without entering the static in login_path, which could wait
// for the shell.
std::atomic<bool> login_path_computed{false};
}  // namespace

// The search path is made from the login environment: once it is known, both are.
const std::string& login_path() {
  static const std::string path = assemble_search_path(login_search_path(), own_search_path(), home_folder());
  // Set only after the path is built. Release here and acquire in the reader mean that a thread
  // seeing true also sees the finished values.
  login_path_computed.store(true, std::memory_order_release);
  return path;
}

bool login_environment_known() { return login_path_computed.load(std::memory_order_acquire); }

void after_login_environment(std::function<void()> then) {
  // Detached: it touches the login values, which live for the run, and what `then` holds.
  platform::start_thread([then = std::move(then)] {
    login_path();
    then();
  }).detach();
}

std::optional<std::string> which_in(std::string_view name, std::string_view search_path) {
  // A NUL would cut the name short and find another program.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  for (std::size_t start = 0; start <= search_path.size();) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view folder = search_path.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;
    // Joining with an absolute name replaces the folder, which is how such a name comes to stand
    // for itself.
    std::filesystem::path candidate = std::filesystem::path(std::string(folder)) / std::string(name);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode))
      return platform::make_valid_utf8(candidate.native());
  }
  return std::nullopt;
}

std::optional<std::string> which(std::string_view name) { return which_in(name, login_path()); }

platform::Command command(std::string program) {
  platform::Command child(std::move(program));
  child.env("PATH", login_path());
  for (const auto& name : inherited_agent_vars()) child.env_remove(name);
  return child;
}

namespace {

std::atomic<std::chrono::milliseconds::rep> read_limit_ms{std::chrono::milliseconds(std::chrono::seconds(30)).count()};

}  // namespace

platform::Command git_cmd(const std::string& repo, const GitSettings& settings) {
  auto child = command("git");
  // Git reads numbered key and value pairs from these variables and ranks them above its
  // configuration files. Number 0 is taken here, so the settings start at 1: two of them become 1
  // and 2, and the count is 3. The count must match, because git ignores pairs past it and fails
  // on one that is absent.
  child.env("GIT_CONFIG_KEY_0", "core.fsmonitor").env("GIT_CONFIG_VALUE_0", "false");
  std::size_t count = 1;
  for (const auto& [key, value] : settings) {
    child.env("GIT_CONFIG_KEY_" + std::to_string(count), key).env("GIT_CONFIG_VALUE_" + std::to_string(count), value);
    ++count;
  }
  child.env("GIT_CONFIG_COUNT", std::to_string(count))
      .cwd(repo)
      .env("GIT_TERMINAL_PROMPT", "0")
      .env("GIT_OPTIONAL_LOCKS", "0")
      .env("LC_ALL", "C")
      .std_in(platform::Stdio::null)
      .group(platform::Group::new_session);
  return child;
}

std::expected<platform::Command, GitRun> git_read_cmd(const std::string& repo, const GitSettings& settings) {
  auto off = own_filters_off(repo);
  if (!off) return std::unexpected(std::move(off.error()));
  GitSettings all = settings;
  // For a key with a single value git takes the last one given, so these come at the end to win
  // over the same key in the caller's settings.
  all.insert(all.end(), off->begin(), off->end());
  auto child = git_cmd(repo, all);
  child.read_limit(git_read_limit());
  return child;
}

std::chrono::milliseconds git_read_limit() { return std::chrono::milliseconds(read_limit_ms.load()); }

void set_git_read_limit(std::chrono::milliseconds limit) { read_limit_ms.store(limit.count()); }

}  // namespace lumra::shell
