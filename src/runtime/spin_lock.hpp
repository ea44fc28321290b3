// A one-byte lock for state that is read and written in a handful of
// instructions and never across a suspension: a node's attributes, a
// directory's current listing. Waiting spins on the flag (and sleeps on it
// through atomic wait when the holder is slow to let go), so it must never
// be held while anything can block or suspend.
#pragma once

#include <atomic>

namespace dravik::runtime {

class SpinLock {
 public:
  class Guard {
   public:
    explicit Guard(const SpinLock& lock) : flag_(lock.flag_) {
      while (flag_.test_and_set(std::memory_order_acquire)) flag_.wait(true, std::memory_order_relaxed);
    }
    ~Guard() {
      flag_.clear(std::memory_order_release);
      flag_.notify_one();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    std::atomic_flag& flag_;
  };

 private:
  mutable std::atomic_flag flag_;
};

}  // namespace dravik::runtime
