#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/console.h"

namespace {

// A harness may hand kiv a non-blocking pipe, full when kiv starts to write:
// the writer waits for room instead of failing, and the reader, which
// drains it a moment later, gets every byte.
TEST(ConsoleWriter, WaitsForRoomOnAFullNonBlockingPipe) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
  std::string already;
  const std::string chunk(4096, 'f');
  for (ssize_t n; (n = ::write(ends[1], chunk.data(), chunk.size())) > 0;) already.append(chunk, 0, n);
  ASSERT_EQ(errno, EAGAIN);

  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char buffer[65536];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  });
  std::string text;
  for (int i = 0; text.size() < 1 << 20; ++i) text += "line " + std::to_string(i) + "\n";
  const std::error_code error = write_standard_stream(ends[1], text);
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(got.size(), already.size() + text.size());
  EXPECT_TRUE(got == already + text) << "the bytes arrived changed";
}

}  // namespace
