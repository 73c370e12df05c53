#pragma once
// The application handle: what every command and native thread reaches the rest
// of the program through: the registered state objects, events to the page, the
// runtime and the services of the window shell that hosts the page.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "platform/runtime.hpp"

namespace lumra {

enum class DialogKind { info, warning };

// The page's answer to a close request: nothing unsaved, or it asks the user.
enum class CloseAnswer { close, asking };

// A native message box: the first button accepts and is the default, the last cancels.
struct MessageDialog {
  std::string title;
  DialogKind kind = DialogKind::info;
  std::string text;
  std::vector<std::string> buttons;
};

// What the host of the page offers: the real window, or the command-line driver.
class PageHost {
 public:
  virtual ~PageHost() = default;
  // Any thread; delivered to the page in the order of the calls.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // As emit; `settled` runs once, on any thread, when the page has acknowledged the
  // event, or as soon as it is dropped or cannot be delivered. Lets a producer keep
  // pace with the page. A host without acknowledgements settles it on sending.
  virtual void emit_with_receipt(std::string_view event, std::string payload_json, std::function<void()> settled) {
    emit(event, std::move(payload_json));
    settled();
  }
  // Runs `work` on the main thread soon.
  virtual void run_on_main(std::function<void()> work) = 0;
  // Main thread. Shows the folder chooser; `done` gets the path or nothing. A host
  // without dialogs drops `done` unanswered.
  virtual void pick_folder(std::string title, std::function<void(std::optional<std::string>)> done) = 0;
  // Ends the event loop (the exit hook runs) and starts the program again.
  virtual void request_restart() = 0;
  // Any thread. Shows the dialog without a parent window and returns at once;
  // `answered` later gets the chosen button's label, or "" when it was closed
  // otherwise. A host without dialogs drops it unanswered.
  virtual void message_dialog(MessageDialog, std::function<void(std::string)>) {}
  // Any thread. Asks the page, as closing the window does, whether its unsaved work
  // may go; `go` runs once it may (also when the page does not answer), and never
  // when the user keeps the work. A host without a page runs it at once.
  virtual void confirm_quit(std::function<void()> go) { go(); }
  // Main thread: the page's answer to the latest close request.
  virtual void close_answered(CloseAnswer) {}
};

class App {
 public:
  explicit App(PageHost& host) : host_(host) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  template <class T>
  void manage(std::unique_ptr<T> object) {
    states_[std::type_index(typeid(T))] = std::shared_ptr<void>(std::move(object));
  }

  // The registered state object of that type; registered once at start-up.
  template <class T>
  T& state() {
    auto found = states_.find(std::type_index(typeid(T)));
    if (found == states_.end()) throw std::logic_error("state object not registered");
    return *static_cast<T*>(found->second.get());
  }

  void emit(std::string_view event, const Json& payload);
  PageHost& host() { return host_; }
  platform::Runtime& runtime() { return runtime_; }

 private:
  PageHost& host_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  // Declared last, so it goes first: its stop reaches the jobs that hold its token
  // and its workers are joined before the state objects go away.
  platform::Runtime runtime_;
};

}  // namespace lumra
