/*
 * Measures how far this process's resident size rises above its size at construction. It keeps the
 * largest value a background thread samples about every millisecond and, where the system has one,
 * an exact peak restarted at construction.
 */
#include "testing/memory.h"

#include <algorithm>
#include <chrono>

namespace kivtest {

MemoryWatch::MemoryWatch() {
  exact_peak_ = restart_peak_resident();
  start_ = resident_bytes().value_or(0);
  highest_ = start_;
  sampler_ = std::thread([this] {
    while (!stop_.load()) {
      const std::size_t now = resident_bytes().value_or(0);
      std::size_t seen = highest_.load();
      while (now > seen && !highest_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

MemoryWatch::~MemoryWatch() {
  stop_ = true;
  sampler_.join();
}

std::size_t MemoryWatch::growth() const {
  std::size_t highest = std::max(highest_.load(), resident_bytes().value_or(0));
  if (exact_peak_) highest = std::max(highest, peak_resident_bytes().value_or(0));
  return highest > start_ ? highest - start_ : 0;
}

}  // namespace kivtest
