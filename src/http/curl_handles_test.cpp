/*
 * Checks that CurlHeaders keeps its lines in the order added and that a move hands the whole list
 * over.
 */
#include "http/curl_handles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(CurlHeadersTest, LinesInOrderAndMovedWhole) {
  CurlHeaders headers;
  EXPECT_EQ(headers.get(), nullptr);
  ASSERT_TRUE(headers.add("Expect:"));
  ASSERT_TRUE(headers.add("authorization: Bearer k"));
  CurlHeaders moved(std::move(headers));
  EXPECT_EQ(headers.get(), nullptr);
  std::vector<std::string> lines;
  // The lines are read by walking the raw curl_slist from the moved-to object.
  for (curl_slist* node = moved.get(); node; node = node->next) lines.emplace_back(node->data);
  EXPECT_EQ(lines, (std::vector<std::string>{"Expect:", "authorization: Bearer k"}));
}
