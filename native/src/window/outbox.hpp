#pragma once
// One first-in-first-out queue for everything the native side sends the page:
// events from any thread and the replies of commands. Replies travel through it
// too, so a reply never overtakes the events its command sent before it.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace lumra::window {

class Outbox {
 public:
  // Any thread. Each returns true when the caller must schedule a flush.
  bool push_event(std::string_view name, std::string_view payload_json);
  // For a producer that keeps pace with the page: the event carries a ticket, and
  // `settled` runs once the page acknowledges it (settle), at once when nobody
  // listens, or when the page goes away (forget_listeners).
  bool push_event(std::string_view name, std::string_view payload_json, std::function<void()> settled);
  // The page is done with the events of these tickets; unknown ones are ignored.
  void settle(const std::vector<std::uint64_t>& tickets);
  // The page that replies are owed to now: the one whose calls are coming in.
  std::uint64_t page();
  // A reply owed to `page`; dropped when that page has gone (drop_page) since.
  bool push_script_item(std::string_view item_json, std::uint64_t page);
  bool push_action(std::function<void()> action, std::uint64_t page);

  // Main thread: hands over everything queued, in order. Neighbouring items are
  // joined into scripts of the form __LUMRA_DELIVER__([...]) for `evaluate` as they
  // are pushed, by the thread that pushes them, so a flood of events costs the main
  // thread no copying; each action runs in its place between them. What comes in
  // meanwhile (an event right behind a reply, say) goes too, once, instead of a
  // main-loop turn later; true when items still wait and the caller must schedule
  // another flush.
  bool flush(const std::function<void(std::string)>& evaluate);

  // Events nobody listens to are dropped at once. `id` is the page's listener id.
  void listen(const std::string& name, std::uint64_t id);
  void unlisten(const std::string& name, std::uint64_t id);
  void forget_listeners();
  // The page went without unloading (its process died): what waits for it goes,
  // as do its listeners and receipts (forget_listeners), and a reply still owed to
  // it is dropped when it comes, so that none reaches the next page.
  void drop_page();

 private:
  // A script still open for more items (its closing "])" comes at the flush), or an action.
  struct Item {
    std::string script;
    std::function<void()> action;
  };
  // One script item, written from its parts straight into the script being joined;
  // nothing when `page` has gone.
  bool push_item(std::initializer_list<std::string_view> parts, std::uint64_t page);
  static void hand_over(std::vector<Item>& items, const std::function<void(std::string)>& evaluate);

  std::mutex mutex_;
  std::vector<Item> items_;
  bool scheduled_ = false;
  std::unordered_map<std::string, std::unordered_set<std::uint64_t>> listeners_;
  std::unordered_map<std::uint64_t, std::function<void()>> receipts_;
  std::uint64_t last_ticket_ = 0;
  std::uint64_t page_ = 0;
};

}  // namespace lumra::window
