// lumra-bridge: the command dispatcher without a window, for tests. One JSON
// request per line on standard input, {"id":N,"cmd":"name","args":{...}}; one JSON
// line per reply, {"id":N,"ok":VALUE} or {"id":N,"err":"TEXT"}, and one per event,
// {"event":"NAME","payload":VALUE}. At end of input it waits for pending replies.
// Message dialogs are printed as {"dialog":{...}} and answered at once with the
// button LUMRA_TEST_DIALOG_ANSWER names (else the last); a restart request prints
// {"restart":true}; LUMRA_TEST_UPDATE_PUBKEY replaces the update key;
// LUMRA_TEST_GIT_READ_LIMIT_MS replaces the 30 s after which a silent git read stops.
// The main-thread checks are on, as in a debug build.
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "ai/chat.hpp"
#include "core/bridge.hpp"
#include "core/crash.hpp"
#include "core/json_writer.hpp"
#include "main/states.hpp"
#include "platform/main_thread.hpp"
#include "platform/thread.hpp"
#include "shell/shell.hpp"
#include "updates/updates.hpp"

namespace {

using lumra::Json;

std::mutex output_mutex;

void print_line(const std::string& line) {
  std::lock_guard<std::mutex> hold(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Runs `work` on the main loop later, never inside the calling function.
void later(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string dialog_answer(const std::vector<std::string>& buttons) {
  const char* wanted = std::getenv("LUMRA_TEST_DIALOG_ANSWER");
  for (const auto& button : buttons)
    if (wanted && button == wanted) return button;
  return buttons.empty() ? std::string() : buttons.back();
}

class LineShell : public lumra::PageHost {
 public:
  // Told +1 when a dialog waits for its answer and -1 once it was answered.
  std::function<void(int)> track = [](int) {};

  void emit(std::string_view event, std::string payload_json) override {
    print_line("{\"event\":" + lumra::compact(Json(std::string(event))) + ",\"payload\":" + payload_json + "}");
  }
  void run_on_main(std::function<void()> work) override {
    auto* heap = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  // No dialogs here: the answer channel closes unanswered.
  void pick_folder(std::string, std::function<void(std::optional<std::string>)>) override {}
  void request_restart() override { print_line(R"({"restart":true})"); }
  // Answered as a person would: after the call that shows it has returned.
  void message_dialog(lumra::MessageDialog dialog, std::function<void(std::string)> answered) override {
    Json buttons = dialog.buttons;
    print_line(lumra::compact(Json{{"dialog",
        {{"title", dialog.title}, {"kind", dialog.kind == lumra::DialogKind::warning ? "warning" : "info"},
         {"text", dialog.text}, {"buttons", buttons}}}}));
    track(+1);
    later([this, answer = dialog_answer(dialog.buttons), answered = std::move(answered)] {
      answered(answer);
      track(-1);
    });
  }
};

struct Driver {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::atomic<int> pending{0};
  std::atomic<bool> input_done{false};
  lumra::Bridge* bridge = nullptr;
  std::string buffer;

  void finish_if_idle() {
    if (input_done && pending == 0) g_main_loop_quit(loop);
  }

  void reply(const Json& id, const lumra::Reply& r) {
    std::string idtext = lumra::compact(id);
    print_line(r.ok ? "{\"id\":" + idtext + ",\"ok\":" + r.body + "}"
                    : "{\"id\":" + idtext + ",\"err\":" + lumra::compact(Json(r.body)) + "}");
  }

  void handle(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      print_line("{\"id\":null,\"err\":\"invalid request line\"}");
      return;
    }
    Json id = request.value("id", Json(nullptr));
    std::string name = request["cmd"].get<std::string>();
    ++pending;
    lumra::CommandMessage message{name, request.value("args", Json::object()), false,
        [this, id](lumra::Reply r) {
          reply(id, r);
          --pending;
          g_idle_add([](gpointer self) -> gboolean {
            static_cast<Driver*>(self)->finish_if_idle();
            return G_SOURCE_REMOVE;
          }, this);
        }};
    if (!bridge->dispatch(std::move(message))) {
      reply(id, {false, lumra::unknown_command_text(name)});
      --pending;
    }
  }

  static gboolean on_input(GIOChannel*, GIOCondition, gpointer self) {
    auto* d = static_cast<Driver*>(self);
    char chunk[65536];
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n > 0) {
      d->buffer.append(chunk, static_cast<size_t>(n));
      for (size_t at; (at = d->buffer.find('\n')) != std::string::npos;) {
        std::string line = d->buffer.substr(0, at);
        d->buffer.erase(0, at + 1);
        d->handle(line);
      }
      return G_SOURCE_CONTINUE;
    }
    if (!d->buffer.empty()) d->handle(std::exchange(d->buffer, {}));
    d->input_done = true;
    d->finish_if_idle();
    return G_SOURCE_REMOVE;
  }
};

}  // namespace

int main() {
  lumra::platform::AltStack stack;
  lumra::crash::install_panic_log(lumra::crash::folder_from_environment());
  lumra::platform::enable_main_thread_checks();
  LineShell shell;
  auto app = lumra::make_app(shell);
  // Tests point the chat gateway at a local server.
  if (const char* gateway = std::getenv("LUMRA_TEST_GATEWAY_URL")) app->state<lumra::ai::ChatState>().gateway = gateway;
  lumra::Bridge bridge(*app, lumra::build_command_table());
  if (const char* key = std::getenv("LUMRA_TEST_UPDATE_PUBKEY")) app->state<lumra::updates::Updates>().pubkey = key;
  if (const char* limit = std::getenv("LUMRA_TEST_GIT_READ_LIMIT_MS"))
    lumra::shell::set_git_read_limit(std::chrono::milliseconds(std::strtoll(limit, nullptr, 10)));
  Driver driver;
  driver.bridge = &bridge;
  shell.track = [&driver](int change) {
    driver.pending += change;
    if (change < 0) driver.finish_if_idle();
  };
  GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), Driver::on_input, &driver);
  g_main_loop_run(driver.loop);
  // An install under way ends with its restart line (or its failure dialog).
  lumra::updates::wait_for_installs(*app);
  lumra::on_final_exit(*app);
  std::fflush(stdout);
  // Workers may still wait on children or dialogs; nothing of theirs is owed anymore.
  _exit(0);
}
