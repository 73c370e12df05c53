#include "git/invoke.hpp"

#include "platform/utf8.hpp"
#include "shell/shell.hpp"

namespace lumra::git {

platform::Command git_cmd(const std::string& repo, const shell::GitSettings& settings) {
  auto child = shell::git_command(settings);
  child.cwd(repo)
      .env("GIT_TERMINAL_PROMPT", "0")
      .env("GIT_OPTIONAL_LOCKS", "0")
      .env("LC_ALL", "C")
      .std_in(platform::Stdio::null)
      .group(platform::Group::new_session);
  return child;
}

std::string trimmed_text(std::string_view bytes) {
  return shell::trim_white_space(platform::make_valid_utf8(bytes));
}

namespace {

Outcome<platform::Output> started(const platform::Command& child) {
  auto ran = child.output();
  if (!ran) return std::unexpected("git: " + ran.error());
  return ran;
}

}  // namespace

Outcome<std::string> run(const std::string& repo, const ArgList& args) {
  auto ran = started(git_cmd(repo).args(args));
  if (!ran) return std::unexpected(ran.error());
  if (ran->status.success()) return platform::make_valid_utf8(ran->out);
  for (const std::string* stream : {&ran->err, &ran->out})
    if (auto text = trimmed_text(*stream); !text.empty()) return std::unexpected(text);
  std::string line = "git";
  for (const auto& arg : args) line += " " + arg;
  return std::unexpected(line + " failed");
}

Outcome<std::string> run_bytes(const platform::Command& child) {
  auto ran = started(child);
  if (!ran) return std::unexpected(ran.error());
  if (ran->status.success()) return std::move(ran->out);
  return std::unexpected(trimmed_text(ran->err));
}

Outcome<std::string> run_bytes(const std::string& repo, const ArgList& args) {
  return run_bytes(git_cmd(repo).args(args));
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

std::string literal(const std::string& path) { return ":(literal)" + path; }

}  // namespace lumra::git
