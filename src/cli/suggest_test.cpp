#include "cli/suggest.h"

#include <gtest/gtest.h>

namespace {

TEST(JaroSimilarity, MatchesTheReferenceValues) {
  struct Case {
    const char* a;
    const char* b;
    double expected;
  };
  const Case cases[] = {
      {"", "", 1.0},
      {"", "codex", 0.0},
      {"codex", "", 0.0},
      {"codex", "codex", 1.0},
      {"martha", "marhta", 0.944444},
      {"dixon", "dicksonx", 0.766667},
      {"dwayne", "duane", 0.822222},
      {"jones", "johnson", 0.790476},
      {"abc", "xyz", 0.0},
      // Scalar values, not bytes: one accented letter is one character.
      {"\xc3\xa9t\xc3\xa9", "ete", 0.555556},
      {"Friedrich Nietzsche", "Jean-Paul Sartre", 0.392},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_NEAR(jaro_similarity(c.a, c.b), c.expected, 1e-3);
  }
}

TEST(SimilarCandidates, KeepsThoseAboveThresholdBestLast) {
  const std::vector<std::string_view> tools{"claude-code", "codex", "opencode", "omp", "hermes", "other"};
  EXPECT_EQ(similar_candidates("claud-code", tools), std::vector<std::string>{"claude-code"});
  EXPECT_EQ(similar_candidates("Claude-Code", tools), std::vector<std::string>{"claude-code"});
  EXPECT_TRUE(similar_candidates("vim", tools).empty());
  // Both close: the weaker first, so the best is the last.
  const std::vector<std::string_view> commands{"pair", "token", "unpair", "status"};
  EXPECT_EQ(similar_candidates("paer", commands), (std::vector<std::string>{"unpair", "pair"}));
  // "bar" -> "baz" is exactly why the bar is 0.7.
  EXPECT_EQ(similar_candidates("bar", {"baz"}), std::vector<std::string>{"baz"});
}

}  // namespace
