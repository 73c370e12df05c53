#include "window/outbox.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace lumra::window {
namespace {

// A script per roughly this many bytes keeps one evaluation from stalling the page.
constexpr std::size_t batch_limit = 2 << 20;

std::string quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool Outbox::push(Item item) {
  std::lock_guard hold(mutex_);
  items_.push_back(std::move(item));
  return !std::exchange(scheduled_, true);
}

bool Outbox::push_event(std::string_view name, std::string_view payload_json) {
  {
    std::lock_guard hold(mutex_);
    auto found = listeners_.find(std::string(name));
    if (found == listeners_.end()) return false;
  }
  std::string item = "[\"e\"," + quoted(name) + ",";
  item += payload_json;
  item += ']';
  return push({std::move(item), {}});
}

bool Outbox::push_event(std::string_view name, std::string_view payload_json, std::function<void()> settled) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard hold(mutex_);
    if (listeners_.contains(std::string(name))) {
      ticket = ++last_ticket_;
      receipts_.emplace(ticket, std::move(settled));
    }
  }
  if (ticket == 0) {
    settled();
    return false;
  }
  std::string item = "[\"e\"," + quoted(name) + ",";
  item += payload_json;
  item += "," + std::to_string(ticket) + "]";
  return push({std::move(item), {}});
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

bool Outbox::push_script_item(std::string item_json) { return push({std::move(item_json), {}}); }

bool Outbox::push_action(std::function<void()> action) { return push({{}, std::move(action)}); }

bool Outbox::flush(const std::function<void(std::string)>& evaluate) {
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
  std::string script;
  auto send = [&] {
    if (script.empty()) return;
    script += "])";
    evaluate(std::exchange(script, {}));
  };
  for (auto& item : taken) {
    if (item.action) {
      send();
      item.action();
      continue;
    }
    script += script.empty() ? "__LUMRA_DELIVER__([" : ",";
    script += item.script_item;
    if (script.size() >= batch_limit) send();
  }
  send();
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

}  // namespace lumra::window
