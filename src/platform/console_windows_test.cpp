#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/console.h"

namespace {

// A full pipe in PIPE_NOWAIT mode takes no byte and says it succeeded: the
// writer gives an error rather than trying again for ever. (The write runs
// on a thread of its own, so that a writer that does spin fails the test
// instead of hanging the run.)
TEST(ConsoleWriterWindows, AWriteThatTakesNoByteIsAnError) {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ASSERT_TRUE(::CreatePipe(&read, &write, nullptr, 4096));
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  ASSERT_TRUE(::SetNamedPipeHandleState(write, &mode, nullptr, nullptr));
  const std::string chunk(4096, 'f');
  DWORD written = 0;
  for (int i = 0; i < 1024 && ::WriteFile(write, chunk.data(), 4096, &written, nullptr) && written > 0; ++i) {
  }
  ASSERT_EQ(written, 0u) << "the pipe never filled";

  const HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ASSERT_TRUE(::SetStdHandle(STD_OUTPUT_HANDLE, write));
  auto done = std::make_shared<std::promise<std::error_code>>();
  std::future<std::error_code> outcome = done->get_future();
  std::thread([done] { done->set_value(write_standard_stream(1, "more")); }).detach();
  const bool ended = outcome.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  ASSERT_TRUE(ended) << "the write never ended";
  EXPECT_EQ(outcome.get(), std::error_code(ERROR_WRITE_FAULT, std::system_category()));
  ::CloseHandle(read);
  ::CloseHandle(write);
}

}  // namespace
