// A mutex that stays broken once a holder left it by an exception, so later
// users get the lock's fixed sentence instead of half-updated data.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

namespace shell {

template <class T = std::monostate>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_lock_(other.exceptions_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_->broken_.store(true);
      }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonableMutex;
    Guard(PoisonableMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}
    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  explicit PoisonableMutex(std::string broken_sentence, T value = {})
      : broken_sentence_(std::move(broken_sentence)), value_(std::move(value)) {}

  // Blocks until the lock is free; the broken sentence when it is broken.
  std::expected<Guard, std::string> lock() {
    std::unique_lock<std::mutex> held(mutex_);
    if (broken_.load()) return std::unexpected(broken_sentence_);
    return Guard(this, std::move(held));
  }

  bool is_broken() const { return broken_.load(); }
  const std::string& broken_sentence() const { return broken_sentence_; }

 private:
  std::string broken_sentence_;
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_;
};

}  // namespace shell
