/*
 * Runs one tool to its end and reduces the outcome to its output or one error text. Spawn
 * failures, pump errors, time-outs and bad exit statuses are checked in that order, and whatever
 * the tool wrote is made valid UTF-8 before it is used, which first_characters depends on.
 */
#include "ai/run.hpp"

#include "core/crash.hpp"
#include "platform/pump.hpp"
#include "platform/utf8.hpp"
#include "shell/shell.hpp"

namespace lumra::ai {
namespace {

constexpr std::size_t max_error_characters = 2000;

std::string failure_text(const std::string& out, const std::string& err) {
  std::string text = shell::trim_white_space(err);
  if (text.empty()) text = shell::trim_white_space(out);
  return first_characters(text, max_error_characters);
}

}  // namespace

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Bytes of the form 10xxxxxx continue a character, others start one. Two characters of "aé€"
    // end where the third starts, at byte 3, giving "aé".
    bool starts_character = (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
    if (starts_character && seen++ == count) return std::string(text.substr(0, at));
  }
  return std::string(text);
}

std::expected<std::string, std::string> run_with_input(platform::Command tool, std::optional<std::string> input,
                                                       const RunLimits& limits) {
  using platform::Stdio;
  // No input means a null device, while an empty input is a pipe with nothing to read.
  tool.std_in(input ? Stdio::piped : Stdio::null).std_out(Stdio::piped).std_err(Stdio::piped);
  tool.group(platform::Group::own).ended_at_exit();
  auto child = tool.spawn();
  if (!child) return std::unexpected("cannot start " + crash::quote_message(tool.program()) + ": " + child.error());

  auto got = platform::pump(*child, {.input = input ? std::string_view(*input) : std::string_view(),
                                     .cap = {{max_tool_output, output_too_large_text}},
                                     .time_limit = limits.total,
                                     .drain_after_exit = limits.drain,
                                     .whole_group = true});
  if (!got) return std::unexpected(got.error());
  // Comes before the exit status, so that a tool ended for its time is not reported as a failure
  // of its own.
  if (got->timed_out) return std::unexpected(std::string(timed_out_text));
  std::string out = platform::make_valid_utf8(got->out);
  if (got->status.success()) return out;
  return std::unexpected(failure_text(out, platform::make_valid_utf8(got->err)));
}

}  // namespace lumra::ai
