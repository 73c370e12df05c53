/*
 * Answers one prompt with the provider the caller names: a command-line tool run in the working
 * folder, or the HTTP gateway. `complete` settles the model and the folder first, then passes them
 * to one runner per tool, each of which builds its arguments and hands the process to
 * run_with_input. Codex takes a detour: its answer is read from a file in a private folder that
 * must outlive both the run and the reading. Tool answers are trimmed at the end, in one place.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "ai/ai.hpp"
#include "ai/gateway.hpp"
#include "platform/utf8.hpp"
#include "shell/shell.hpp"

namespace lumra::ai {
namespace {

namespace fs = std::filesystem;

// A folder only we can enter, made afresh for one codex run and removed with its
// contents afterwards, whatever the outcome: the answer file has no name another
// user could guess or plant.
class PrivateFolder {
 public:
  static std::expected<PrivateFolder, std::string> make() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X's in this very string, so afterwards `pattern` holds the real
    // path.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumra-ide-codex-XXXXXX";
    if (!::mkdtemp(pattern.data()))
      return std::unexpected("cannot create a folder for the codex answer: " + platform::os_error_text(errno));
    return PrivateFolder(std::move(pattern));
  }
  // Empties the source's path, because its destructor still runs after the move and would
  // otherwise delete the folder the new owner is using.
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateFolder(const PrivateFolder&) = delete;
  ~PrivateFolder() {
    std::error_code ignored;
    // An empty path marks a moved-from object, which owns nothing. The error code overload keeps a
    // failed removal from throwing out of a destructor.
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  explicit PrivateFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The answer file's text; empty when it is missing, not a regular file of ours,
// unreadable or not UTF-8.
std::expected<std::string, std::string> read_answer(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from waiting on a FIFO that has no writer.
  platform::Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  // Checks the opened descriptor, not the path, so the file examined is the one read below.
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return "";
  std::string text;
  for (;;) {
    auto chunk = file.read_some();
    if (!chunk) return "";
    if (chunk->empty()) break;
    text += *chunk;
    // Too much text is the one failure reported as an error; the others give an empty text, which
    // makes run_codex fall back to standard output.
    if (text.size() > max_tool_output) return std::unexpected(std::string(output_too_large_text));
  }
  return platform::valid_utf8(text) ? text : "";
}

// The prompt travels as an argument here, so the tool gets no standard input. An empty model
// leaves out `-m` and with it the choice to the tool.
std::expected<std::string, std::string> run_grok(const std::string& prompt, const std::string& folder,
                                                 const std::string& model, const RunLimits& limits) {
  auto grok = shell::command("grok").cwd(folder);
  grok.args({"--output-format", "plain", "--no-plan", "--disable-web-search", "--no-subagents", "--cwd", folder});
  if (!model.empty()) grok.args({"-m", model});
  grok.args({"-p", prompt});
  return run_with_input(std::move(grok), std::nullopt, limits);
}

// The prompt goes through standard input, which keeps it out of the argument list and its length
// limit. `--model` is passed unconditionally, so the model must not be empty.
std::expected<std::string, std::string> run_claude(const std::string& prompt, const std::string& folder,
                                                   const std::string& model, const RunLimits& limits) {
  auto claude = shell::command("claude").cwd(folder).env("MAX_THINKING_TOKENS", "0");
  claude.args({"-p", "--output-format", "text", "--model", model, "--tools", "", "--strict-mcp-config",
               "--disable-slash-commands", "--no-session-persistence"});
  return run_with_input(std::move(claude), prompt, limits);
}

// The `-` argument stands for the prompt on standard input. `private_folder` stays a local until
// the return, since its destructor removes the answer file.
std::expected<std::string, std::string> run_codex(const std::string& prompt, const std::string& folder,
                                                  const std::string& model, const RunLimits& limits) {
  auto private_folder = PrivateFolder::make();
  if (!private_folder) return std::unexpected(private_folder.error());
  const std::string answer_file = private_folder->file("answer.txt");
  auto codex = shell::command("codex").cwd(folder);
  codex.args({"exec", "--skip-git-repo-check", "--ephemeral", "-s", "read-only", "--color", "never", "-C", folder,
              "-o", answer_file});
  if (!model.empty()) codex.args({"-m", model});
  codex.arg("-");
  auto out = run_with_input(std::move(codex), prompt, limits);
  if (!out) return out;
  auto answer = read_answer(answer_file);
  if (!answer) return answer;
  // A blank answer file counts as no answer: the tool's standard output is returned instead.
  return shell::trim_white_space(*answer).empty() ? out : answer;
}

// The folder to work in: `cwd` when it names a folder, else the root.
std::string working_folder(const std::string& cwd) {
  std::error_code ignored;
  // A NUL is refused because a C path ends there: "/a\0b" would be tested as "/a". A failed lookup
  // counts as not a folder.
  bool usable = !cwd.empty() && cwd.find('\0') == std::string::npos && fs::is_directory(cwd, ignored);
  return usable ? cwd : "/";
}

}  // namespace

std::expected<std::string, std::string> complete(std::string_view provider, const std::string& prompt,
                                                 const std::string& cwd, std::optional<std::string> model,
                                                 const settings::Settings& record, std::string_view gateway,
                                                 const RunLimits& limits) {
  if (model) model = shell::trim_white_space(*model);
  // A blank model becomes no model, so "  " selects the provider's default just as a missing one
  // does. complete_with_gateway relies on this.
  if (model && model->empty()) model.reset();
  const std::string folder = working_folder(cwd);
  std::expected<std::string, std::string> answer;
  if (provider == "grok")
    answer = run_grok(prompt, folder, model.value_or(record.grok_model), limits);
  else if (provider == "claude")
    answer = run_claude(prompt, folder, model.value_or("haiku"), limits);
  else if (provider == "codex")
    answer = run_codex(prompt, folder, model.value_or(record.codex_model), limits);
  else if (provider == "openrouter")
    return complete_with_gateway(gateway, prompt, model, record);
  else
    return std::unexpected("unknown provider " + std::string(provider));
  if (!answer) return answer;
  return shell::trim_white_space(*answer);
}

}  // namespace lumra::ai
