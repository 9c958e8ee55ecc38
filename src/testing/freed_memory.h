// Secrets left in freed memory. A test program that uses this gets this
// file's operator new and delete, which keep each block's size in front of
// it, so that while a watch is on, every block freed is searched for the
// watched bytes before it goes back to the C library: a buffer that held a
// secret and was freed without a wipe is seen, whoever freed it.
//
//   kivtest::FreedBlocksWith freed(key.view());
//   ... the code under test copies and drops the key ...
//   EXPECT_EQ(freed.stop(), 0);
//
// One watch at a time; texts longer than 128 bytes are searched for by
// their first 128.
#pragma once

#include <string_view>

namespace kivtest {

// Counts the freed blocks that hold any of the texts while it lives.
class FreedBlocksWith {
 public:
  explicit FreedBlocksWith(std::string_view first, std::string_view second = {});
  ~FreedBlocksWith();
  FreedBlocksWith(const FreedBlocksWith&) = delete;
  FreedBlocksWith& operator=(const FreedBlocksWith&) = delete;

  // Ends the watch (waiting for searches under way) and gives the count.
  int stop();
};

}  // namespace kivtest
