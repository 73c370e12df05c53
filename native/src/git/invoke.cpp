#include "git/invoke.hpp"

#include <algorithm>

#include "platform/utf8.hpp"
#include "shell/shell.hpp"

namespace lumra::git {
namespace {

constexpr std::string_view literal_magic = ":(literal)";
constexpr std::string_view too_long_words = " took too long: no output for ";

// `text` with each literal pathspec of `args` (those after "--") named as the page
// sent it: the magic is ours, and the page shows these texts to the user.
std::string as_page_sent(const std::string& text, const ArgList& args) {
  std::vector<std::string_view> specs;
  for (auto arg = std::find(args.begin(), args.end(), "--"); arg != args.end(); ++arg)
    if (arg->starts_with(literal_magic)) specs.emplace_back(*arg);
  if (specs.empty()) return text;
  // The longest first: a path may hold the magic itself, after a name that is another path.
  std::sort(specs.begin(), specs.end(), [](auto a, auto b) { return a.size() > b.size(); });
  std::string named;
  for (std::size_t at = 0; at < text.size();) {
    auto spec = std::find_if(specs.begin(), specs.end(), [&](auto s) { return text.compare(at, s.size(), s) == 0; });
    if (spec == specs.end()) {
      named += text[at++];
      continue;
    }
    named += spec->substr(literal_magic.size());
    at += spec->size();
  }
  return named;
}

std::string command_line(const ArgList& args) {
  std::string line = "git";
  for (const auto& arg : args) line += " " + arg;
  return line;
}

std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

std::unexpected<std::string> failure(const std::string& text, const ArgList& args) {
  return std::unexpected(as_page_sent(text, args));
}

Outcome<platform::Output> started(const platform::Command& child) {
  auto ran = child.output();
  if (!ran) return std::unexpected("git: " + ran.error());
  if (ran->timed_out) return std::unexpected(too_long_text(child.arguments()));
  return ran;
}

}  // namespace

std::string trimmed_text(std::string_view bytes) {
  return shell::trim_white_space(platform::make_valid_utf8(bytes));
}

std::string too_long_text(const ArgList& args) {
  return as_page_sent(command_line(args) + std::string(too_long_words) + duration_text(shell::git_read_limit()) +
                          ", so it was stopped",
                      args);
}

bool took_too_long(const std::string& error) {
  return error.starts_with("git ") && error.find(too_long_words) != std::string::npos;
}

Outcome<std::string> run(const platform::Command& child) {
  auto ran = started(child);
  if (!ran) return std::unexpected(ran.error());
  if (ran->status.success()) return platform::make_valid_utf8(ran->out);
  const auto& args = child.arguments();
  for (const std::string* stream : {&ran->err, &ran->out})
    if (auto text = trimmed_text(*stream); !text.empty()) return failure(text, args);
  return failure(command_line(args) + " failed", args);
}

Outcome<std::string> run(const std::string& repo, const ArgList& args) { return run(git_cmd(repo).args(args)); }

Outcome<std::string> read_text(const std::string& repo, const ArgList& args) {
  return run(git_read_cmd(repo).args(args));
}

Outcome<std::string> run_bytes(const platform::Command& child) {
  auto ran = started(child);
  if (!ran) return std::unexpected(ran.error());
  if (ran->status.success()) return std::move(ran->out);
  return failure(trimmed_text(ran->err), child.arguments());
}

Outcome<std::string> read_bytes(const std::string& repo, const ArgList& args) {
  return run_bytes(git_read_cmd(repo).args(args));
}

Outcome<std::string> sync(const platform::Command& child) {
  auto ran = child.output();
  if (!ran) return std::unexpected(ran.error());
  auto text = shell::trim_white_space(platform::make_valid_utf8(ran->out) + platform::make_valid_utf8(ran->err));
  if (ran->status.success()) return text;
  return std::unexpected(text);
}

Outcome<void> succeeded(const Outcome<std::string>& ran) {
  if (!ran) return std::unexpected(ran.error());
  return {};
}

std::unexpected<std::string> not_a_branch_name(const std::string& name) {
  return std::unexpected("fatal: '" + name + "' is not a valid branch name");
}

std::string literal(const std::string& path) { return std::string(literal_magic) + path; }

}  // namespace lumra::git
