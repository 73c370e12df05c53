#include "main/states.hpp"

#include "ai/chat.hpp"
#include "fsops/unsaved.hpp"
#include "fsops/watch.hpp"
#include "lsp/lsp.hpp"
#include "platform/running_children.hpp"
#include "pty/pty.hpp"
#include "settings/settings.hpp"
#include "updates/updates.hpp"

namespace lumra {
namespace {

std::expected<std::string, std::string> data_folder() {
  auto folder = settings::data_directory();
  if (!folder) return std::unexpected(folder.error());
  return folder->native();
}

}  // namespace

std::unique_ptr<App> make_app(PageHost& host) {
  auto app = std::make_unique<App>(host);
  app->manage(std::make_unique<updates::Updates>());
  app->manage(std::make_unique<pty::PtyState>());
  app->manage(std::make_unique<fsops::WatchState>());
  app->manage(std::make_unique<lsp::LspState>());
  app->manage(std::make_unique<ai::ChatState>());
  app->manage(std::make_unique<fsops::UnsavedState>(data_folder()));
  return app;
}

void end_page_work(App& app) {
  app.state<ai::ChatState>().streams.stop_running();
  platform::end_running_runs();
  pty::kill_all(app.state<pty::PtyState>());
  lsp::stop_all(app.state<lsp::LspState>());
}

void on_final_exit(App& app) {
  // The page's last copies are written first; the copies themselves stay.
  app.state<fsops::UnsavedState>().finish();
  // Reads the program started on its own are owed to no one now; commands the user
  // started (a commit, a push) are left to finish.
  platform::end_running_reads_for_good();
  end_page_work(app);
}

}  // namespace lumra
