// The resident memory of this process, for tests that bound what a peer can
// make the program hold. A watch samples the resident size on a thread of its
// own every millisecond or two; where the system keeps an exact peak that can
// be restarted (Linux), that peak counts too, so a rise between two samples
// isn't missed. Other threads of the process count as well: a test keeps
// large buffers of its own out of the watched span.
//
//   kivtest::MemoryWatch watch;
//   ... the client meets a server that sends 128 MiB of framing ...
//   EXPECT_LT(watch.growth(), 16 << 20);
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <thread>

namespace kivtest {

// The process's resident bytes now; none where the system doesn't tell.
std::optional<std::size_t> resident_bytes();
// Restarts the system's count of the peak resident size at the size now;
// false where there is no such count.
bool restart_peak_resident();
// The peak resident bytes since the last restart; none where there is no such count.
std::optional<std::size_t> peak_resident_bytes();

class MemoryWatch {
 public:
  MemoryWatch();
  ~MemoryWatch();
  MemoryWatch(const MemoryWatch&) = delete;
  MemoryWatch& operator=(const MemoryWatch&) = delete;

  // How far the resident size rose above its size at the start, at most, so far.
  std::size_t growth() const;

 private:
  std::size_t start_ = 0;
  bool exact_peak_ = false;
  std::atomic<std::size_t> highest_{0};
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

}  // namespace kivtest
