#pragma once
// A lock that remembers a crash: when code holding it unwinds with an exception,
// the lock is poisoned and every later attempt to take it fails.
#include <exception>
#include <expected>
#include <mutex>
#include <string>

namespace lumra {

inline constexpr std::string_view poisoned_lock_text = "poisoned lock: another task failed inside";

template <class T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(other.owner_), lock_(std::move(other.lock_)), depth_(other.depth_) {}
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > depth_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Poisonable;
    explicit Guard(Poisonable* owner)
        : owner_(owner), lock_(owner->mutex_), depth_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int depth_;
  };

  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}

  // The guard, or the poisoned-lock text when an earlier holder crashed.
  std::expected<Guard, std::string> lock() {
    Guard guard(this);
    if (poisoned_) return std::unexpected(std::string(poisoned_lock_text));
    return guard;
  }

  bool poisoned() {
    std::lock_guard<std::mutex> hold(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace lumra
