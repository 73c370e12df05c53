/*
 * Starts git children and turns each finished run into text, bytes or an error text. Commands go
 * through ran and reads through read, which prepares the child with git_read_cmd first; text_of
 * and bytes_of then use started to sort out runs that never began or timed out before they look at
 * the exit status. read_output and sync handle their children themselves, as their replies follow
 * other rules.
 */
#include "git/invoke.hpp"

#include <algorithm>

#include "platform/utf8.hpp"
#include "shell/shell.hpp"

namespace lumra::git {
namespace {

// Added by literal and taken off again by as_page_sent, so both must use this one text.
constexpr std::string_view literal_magic = ":(literal)";
// Written by too_long_text and searched for by took_too_long; the two agree only through this
// constant.
constexpr std::string_view too_long_words = " took too long: no output for ";

// `text` with each literal pathspec of `args` (those after "--") named as the page
// sent it: the magic is ours, and the page shows these texts to the user.
std::string as_page_sent(const std::string& text, const ArgList& args) {
  // Views into `args`, which must outlive them. Without a "--" the search finds nothing and the
  // text comes back unchanged.
  std::vector<std::string_view> specs;
  for (auto arg = std::find(args.begin(), args.end(), "--"); arg != args.end(); ++arg)
    if (arg->starts_with(literal_magic)) specs.emplace_back(*arg);
  if (specs.empty()) return text;
  // The longest first: a path may hold the magic itself, after a name that is another path.
  std::sort(specs.begin(), specs.end(), [](auto a, auto b) { return a.size() > b.size(); });
  std::string named;
  // One pass that never rescans what it wrote: ":(literal)a.txt" becomes "a.txt", while a path
  // that itself begins with the magic loses only the added one. Each spec holds at least the
  // magic, so a match always moves `at` forward.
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

// For messages only: arguments are joined by blanks without quoting, so the line is not fit for a
// shell.
std::string command_line(const ArgList& args) {
  std::string line = "git";
  for (const auto& arg : args) line += " " + arg;
  return line;
}

// Whole seconds read as seconds: 30000 ms gives "30 s", 1500 ms gives "1500 ms".
std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

std::unexpected<std::string> failure(const std::string& text, const ArgList& args) {
  return std::unexpected(as_page_sent(text, args));
}

// The arguments travel with the result so that a later error text can name the command.
shell::GitRun ran(const platform::Command& child) { return {child.arguments(), child.output()}; }

// A read that could not be prepared is told as the read of the repository's filter
// names that failed, never as a success.
shell::GitRun read(const std::string& repo, const ArgList& args, const shell::GitSettings& settings = {}) {
  auto child = git_read_cmd(repo, settings);
  if (!child) return std::move(child.error());
  return ran(child->args(args));
}

// Takes the output out of `run`.
Outcome<platform::Output> started(shell::GitRun& run) {
  // A run that did not start has no output to look at, so this test comes first. Only the output
  // is moved out; callers still read `run.args` afterwards.
  if (!run.ran) return std::unexpected("git: " + run.ran.error());
  if (run.ran->timed_out) return std::unexpected(too_long_text(run.args));
  return std::move(*run.ran);
}

Outcome<std::string> text_of(shell::GitRun run) {
  auto ended = started(run);
  const ArgList& args = run.args;
  if (!ended) return std::unexpected(ended.error());
  if (ended->status.success()) return platform::make_valid_utf8(ended->out);
  // The first stream with words in it wins; the command line is named only when both are blank.
  for (const std::string* stream : {&ended->err, &ended->out})
    if (auto text = trimmed_text(*stream); !text.empty()) return failure(text, args);
  return failure(command_line(args) + " failed", args);
}

// No decoding on success: NUL separators and file contents reach the caller as git wrote them, and
// show does its own decoding.
Outcome<std::string> bytes_of(shell::GitRun run) {
  auto ended = started(run);
  if (!ended) return std::unexpected(ended.error());
  if (ended->status.success()) return std::move(ended->out);
  return failure(trimmed_text(ended->err), run.args);
}

}  // namespace

std::string trimmed_text(std::string_view bytes) {
  return shell::trim_white_space(platform::make_valid_utf8(bytes));
}

std::string too_long_text(const ArgList& args) {
  // The rewrite covers the finished sentence, because the command line in it carries the literal
  // pathspecs.
  return as_page_sent(command_line(args) + std::string(too_long_words) + duration_text(shell::git_read_limit()) +
                          ", so it was stopped",
                      args);
}

// A start failure begins with "git: ", colon included, so the first test already rules it out.
bool took_too_long(const std::string& error) {
  return error.starts_with("git ") && error.find(too_long_words) != std::string::npos;
}

Outcome<std::string> run(const platform::Command& child) { return text_of(ran(child)); }

Outcome<std::string> run(const std::string& repo, const ArgList& args) { return run(git_cmd(repo).args(args)); }

Outcome<std::string> read_text(const std::string& repo, const ArgList& args) { return text_of(read(repo, args)); }

Outcome<std::string> read_bytes(const std::string& repo, const ArgList& args, const shell::GitSettings& settings) {
  return bytes_of(read(repo, args, settings));
}

Outcome<std::string> read_output(const std::string& repo, const ArgList& args) {
  auto child = git_read_cmd(repo);
  // A preparing read that never started gives the system's text alone, like the start failure
  // below; one that did start is told by text_of.
  if (!child && !child.error().ran) return std::unexpected(child.error().ran.error());
  if (!child) return text_of(std::move(child.error()));
  auto ended = child->args(args).output();
  if (!ended) return std::unexpected(ended.error());
  if (ended->timed_out) return std::unexpected(too_long_text(args));
  return platform::make_valid_utf8(ended->out);
}

Outcome<std::string> sync(const platform::Command& child) {
  auto ran = child.output();
  if (!ran) return std::unexpected(ran.error());
  // Both streams are joined because fetch, pull and push report much of their progress on standard
  // error even when they succeed.
  auto text = shell::trim_white_space(platform::make_valid_utf8(ran->out) + platform::make_valid_utf8(ran->err));
  if (ran->status.success()) return text;
  return std::unexpected(text);
}

Outcome<void> succeeded(const Outcome<std::string>& ran) {
  if (!ran) return std::unexpected(ran.error());
  return {};
}

// Built without starting git: checkout returns it for a name with a leading "-" instead of running
// the command.
std::unexpected<std::string> not_a_branch_name(const std::string& name) {
  return std::unexpected("fatal: '" + name + "' is not a valid branch name");
}

std::string literal(const std::string& path) { return std::string(literal_magic) + path; }

}  // namespace lumra::git
