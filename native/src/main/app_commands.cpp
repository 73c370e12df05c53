#include "main/app_commands.hpp"

#include <unistd.h>

#include <cstdlib>
#include <future>
#include <system_error>
#include <utility>

#include "commit_instructions_data.hpp"
#include "fsops/paths.hpp"
#include "core/manifest.hpp"
#include "platform/fd.hpp"
#include "platform/utf8.hpp"
#include "shell/shell.hpp"

namespace lumra {
namespace {

bool present(const char* name) { return std::getenv(name) != nullptr; }

std::string home_text() {
  const char* home = std::getenv("HOME");
  if (!home || !platform::valid_utf8(home)) return "";
  return fsops::page_path(home);
}

// A channel for one answer. Dropping the sending side unanswered closes it.
class FolderAnswer {
 public:
  using Value = std::optional<std::string>;
  struct Sender {
    std::promise<Value> promise;
    bool sent = false;
    ~Sender() {
      if (!sent) promise.set_exception(std::make_exception_ptr(std::runtime_error("closed")));
    }
  };

  FolderAnswer() : sender_(std::make_shared<Sender>()), answer_(sender_->promise.get_future()) {}

  std::function<void(Value)> sender() {
    return [s = std::exchange(sender_, nullptr)](Value value) {
      if (s->sent) return;
      s->sent = true;
      s->promise.set_value(std::move(value));
    };
  }

  std::expected<Value, std::string> receive() {
    try {
      return answer_.get();
    } catch (const std::runtime_error&) {
      return std::unexpected(std::string("receiving on a closed channel"));
    }
  }

 private:
  std::shared_ptr<Sender> sender_;
  std::future<Value> answer_;
};

// The page's answer to a close request (window_close).
std::expected<CloseAnswer, std::string> read_close_answer(const Json& value) {
  auto text = read_text(value);
  if (!text) return std::unexpected(text.error());
  if (*text == "close") return CloseAnswer::close;
  if (*text == "asking") return CloseAnswer::asking;
  return std::unexpected(std::string("invalid value: string, expected `close` or `asking`"));
}

Result pick_folder(App& app) {
  FolderAnswer answer;
  app.host().run_on_main([&app, send = answer.sender()]() mutable {
    app.host().pick_folder("Open a project folder", std::move(send));
  });
  auto chosen = answer.receive();
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return Json(nullptr);
  return Json(fsops::page_path(**chosen));
}

// A C1 control character (U+0080 to U+009F) is C2 80 to C2 9F in UTF-8.
bool c1_at(std::string_view text, std::size_t at) {
  return at + 1 < text.size() && static_cast<unsigned char>(text[at]) == 0xC2 &&
         (static_cast<unsigned char>(text[at + 1]) & 0xE0) == 0x80;
}

// Control characters other than line feed and tab as \u escapes: a text echoed from
// a page error must not reach the terminal that started us as a control sequence.
std::string escape_controls(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (c1_at(text, i)) {
      byte = static_cast<unsigned char>(text[++i]);
    } else if ((byte >= 0x20 && byte != 0x7F) || byte == '\n' || byte == '\t') {
      out += text[i];
      continue;
    }
    out += {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 15]};
  }
  return out;
}

}  // namespace

Json app_info() {
  Json info = Json::object();
  info["version"] = manifest::context().version.text();
  info["home"] = home_text();
  info["shell"] = shell::user_shell();
  info["path"] = shell::login_path();
  info["selftest"] = present("LUMRA_IDE_SELFTEST");
  info["os"] = "linux";
  info["updates"] = present("APPIMAGE");
  return info;
}

void ui_log(std::string_view level, std::string_view message) {
  (void)platform::write_all(STDERR_FILENO, "[ui:" + escape_controls(level) + "] " + escape_controls(message) + "\n");
}

void bind_app_commands(CommandTable& table) {
  table.bind("app_info", [](Call& call) -> Result {
    if (shell::login_environment_known() || !call.reply || !*call.reply) return app_info();
    // The run's first call may come while the login shell still computes the search
    // path: it waits on a thread of its own, so the window keeps drawing.
    ReplyFn reply = std::exchange(*call.reply, nullptr);
    try {
      shell::after_login_environment([reply] { reply(to_reply(app_info())); });
    } catch (const std::system_error&) {
      *call.reply = std::move(reply);
      return app_info();
    }
    return Json(nullptr);
  });
  table.bind("ui_log", [](Call& call) -> Result {
    auto level = call.args.text("level");
    auto message = call.args.text("message");
    ui_log(level, message);
    return Json(nullptr);
  });
  table.bind("default_commit_instructions",
             [](Call&) -> Result { return Json(std::string(commit_instructions_text)); });
  table.bind("pick_folder", [](Call& call) { return pick_folder(call.app); });
  table.bind("window_close", [](Call& call) -> Result {
    call.app.host().close_answered(call.args.record<CloseAnswer>("answer", read_close_answer));
    return Json(nullptr);
  });
}

}  // namespace lumra
