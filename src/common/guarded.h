// Guarded<T>: data behind a mutex that refuses further use once a holder
// failed while holding it.
//
// A guard destroyed during stack unwinding marks the data poisoned; every
// later lock() then reports failure, and the owning module turns that into
// its own "... unavailable" error text. The process goes on.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane {

template <typename T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), uncaught_(other.uncaught_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }

    T& operator*() const { return owner_->data_; }
    T* operator->() const { return &owner_->data_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner) : owner_(owner), uncaught_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int uncaught_;
  };

  template <typename... Args>
  explicit Guarded(Args&&... args) : data_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock. Empty when a former holder failed while holding it.
  std::optional<Guard> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  // Marks the data unusable for the rest of the process (a holder detected
  // that it left the data half-changed).
  void poison() {
    std::lock_guard hold(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T data_;                 // guarded by mutex_
};

}  // namespace corvane
