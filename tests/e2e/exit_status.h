// The status a command ended with, checked so that a failure shows why:
//
//   auto r = computer.token();
//   ASSERT_TRUE(e2e::exited_with(r, 0));  // else: the status and r's standard error
//
// Every end-to-end check of a command's status goes through it: under load
// or a sanitizer a command fails for reasons only its standard error tells.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "testing/process.h"

namespace e2e {

inline ::testing::AssertionResult exited_with(const kivtest::ProcessResult& result, int expected) {
  if (result.exit_code == expected && !result.timed_out) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  if (result.timed_out) {
    failure << "the command ran out of time and was killed";
  } else if (result.signal != 0) {
    failure << "the command was ended by signal " << result.signal;
  } else {
    failure << "the command exited with " << result.exit_code;
  }
  failure << ", not with " << expected << "; its standard error:\n" << result.err;
  return failure;
}

// The same for a background process's end, which is none when it didn't end in time.
inline ::testing::AssertionResult exited_with(const std::optional<kivtest::ProcessResult>& result, int expected) {
  if (!result) return ::testing::AssertionFailure() << "the process didn't end";
  return exited_with(*result, expected);
}

}  // namespace e2e
