#include "window/outbox.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/main_thread.hpp"

namespace lumra::window {
namespace {

// A script per roughly this many bytes keeps one evaluation from stalling the page.
constexpr std::size_t batch_limit = 2 << 20;

std::string quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool Outbox::push_item(std::initializer_list<std::string_view> parts, std::uint64_t page) {
  constexpr std::string_view opening = "__LUMRA_DELIVER__([";
  auto write = [&parts](std::string& script) {
    for (auto part : parts) script += part;
  };
  std::size_t size = 0;
  for (auto part : parts) size += part.size();
  if (size >= batch_limit) {
    // A large reply is a script of its own, written outside the lock, in one copy.
    std::string script;
    script.reserve(opening.size() + size + 2);
    script = opening;
    write(script);
    std::lock_guard hold(mutex_);
    if (page != page_) return false;
    items_.push_back({std::move(script), {}});
    return !std::exchange(scheduled_, true);
  }
  std::lock_guard hold(mutex_);
  if (page != page_) return false;
  if (items_.empty() || items_.back().action || items_.back().script.size() >= batch_limit)
    items_.push_back({std::string(opening), {}});
  else
    items_.back().script += ',';
  write(items_.back().script);
  return !std::exchange(scheduled_, true);
}

// An event is for the page that listened, so it goes with that page too.
bool Outbox::push_event(std::string_view name, std::string_view payload_json) {
  std::uint64_t page = 0;
  {
    std::lock_guard hold(mutex_);
    if (!listeners_.contains(std::string(name))) return false;
    page = page_;
  }
  return push_item({"[\"e\",", quoted(name), ",", payload_json, "]"}, page);
}

bool Outbox::push_event(std::string_view name, std::string_view payload_json, std::function<void()> settled) {
  std::uint64_t ticket = 0, page = 0;
  {
    std::lock_guard hold(mutex_);
    if (listeners_.contains(std::string(name))) {
      ticket = ++last_ticket_;
      receipts_.emplace(ticket, std::move(settled));
      page = page_;
    }
  }
  if (ticket == 0) {
    settled();
    return false;
  }
  // A page dropped meanwhile has settled the receipt.
  return push_item({"[\"e\",", quoted(name), ",", payload_json, ",", std::to_string(ticket), "]"}, page);
}

void Outbox::settle(const std::vector<std::uint64_t>& tickets) {
  std::vector<std::function<void()>> done;
  {
    std::lock_guard hold(mutex_);
    for (auto ticket : tickets) {
      if (auto found = receipts_.find(ticket); found != receipts_.end()) {
        done.push_back(std::move(found->second));
        receipts_.erase(found);
      }
    }
  }
  for (auto& settled : done) settled();
}

std::uint64_t Outbox::page() {
  std::lock_guard hold(mutex_);
  return page_;
}

bool Outbox::push_script_item(std::string_view item_json, std::uint64_t page) { return push_item({item_json}, page); }

bool Outbox::push_action(std::function<void()> action, std::uint64_t page) {
  {
    std::lock_guard hold(mutex_);
    if (page == page_) {
      items_.push_back({{}, std::move(action)});
      return !std::exchange(scheduled_, true);
    }
  }
  return false;
}

bool Outbox::flush(const std::function<void(std::string)>& evaluate) {
  platform::check_main_thread();
  // Two passes at most: a producer that never pauses must not hold the main loop.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<Item> taken;
    {
      std::lock_guard hold(mutex_);
      taken.swap(items_);
      if (taken.empty()) return scheduled_ = false;
    }
    hand_over(taken, evaluate);
  }
  std::lock_guard hold(mutex_);
  return scheduled_ = !items_.empty();
}

void Outbox::hand_over(std::vector<Item>& taken, const std::function<void(std::string)>& evaluate) {
  for (auto& item : taken) {
    if (item.action) {
      item.action();
      continue;
    }
    item.script += "])";
    evaluate(std::move(item.script));
  }
}

void Outbox::listen(const std::string& name, std::uint64_t id) {
  std::lock_guard hold(mutex_);
  listeners_[name].insert(id);
}

void Outbox::unlisten(const std::string& name, std::uint64_t id) {
  std::lock_guard hold(mutex_);
  auto found = listeners_.find(name);
  if (found == listeners_.end()) return;
  found->second.erase(id);
  if (found->second.empty()) listeners_.erase(found);
}

void Outbox::forget_listeners() {
  std::unordered_map<std::uint64_t, std::function<void()>> pending;
  {
    std::lock_guard hold(mutex_);
    listeners_.clear();
    pending.swap(receipts_);
  }
  // The page that would have acknowledged them is gone.
  for (auto& [ticket, settled] : pending) settled();
}

void Outbox::drop_page() {
  std::vector<Item> owed;
  {
    std::lock_guard hold(mutex_);
    ++page_;
    owed.swap(items_);
  }
  // Released outside the lock, as forget_listeners settles its receipts.
  owed.clear();
  forget_listeners();
}

}  // namespace lumra::window
