/*
 * Tests which harnesses count as set up and what reapplying them reports, through summary, which
 * renders each result as name=wrote, same or error.
 */
#include "setup/reapply.h"

#include <gtest/gtest.h>

#include "setup/codex.h"
#include "setup/hermes.h"
#include "setup/setup_fixture.h"

namespace fs = std::filesystem;

namespace {

class ReapplyTest : public SetupTest {
 protected:
  std::string summary(const std::vector<ReapplyResult>& results) {
    std::string out;
    for (const ReapplyResult& r : results) {
      out += std::string(harness_value(r.harness)) + "=";
      out += r.outcome ? (*r.outcome ? "wrote" : "same") : "error";
      out += " ";
    }
    return out;
  }
};

TEST_F(ReapplyTest, OnlySetUpHarnessesAreRunAgain) {
  // Nothing set up yet gives no entries. With the same plan the runs write nothing, a changed plan
  // makes both write, and an unknown plan runs none.
  EXPECT_EQ(summary(reapply_setups(env_, context(CredentialPlan::Chat))), "");
  apply(Harness::ClaudeCode, CredentialPlan::Chat);
  apply(Harness::Omp, CredentialPlan::Chat);
  EXPECT_EQ(summary(reapply_setups(env_, context(CredentialPlan::Chat))), "claude-code=same omp=same ");
  EXPECT_EQ(summary(reapply_setups(env_, context(CredentialPlan::Agent))), "claude-code=wrote omp=wrote ");
  EXPECT_EQ(summary(reapply_setups(env_, context(std::nullopt))), "");
}

TEST_F(ReapplyTest, AnOwnedFileAloneCountsAsSetUp) {
  apply(Harness::Codex, CredentialPlan::Chat);
  // With the Codex config gone, only the owned file is left, yet it is enough, and reapplying
  // writes the config back.
  fs::remove(codex_config_path(env_));
  EXPECT_EQ(summary(reapply_setups(env_, context(CredentialPlan::Chat))), "codex=wrote ");
  EXPECT_TRUE(fs::exists(codex_config_path(env_)));
}

TEST_F(ReapplyTest, AMovedProgramNoLongerRecognisesClaudeCode) {
  apply(Harness::ClaudeCode, CredentialPlan::Chat);
  // Claude Code's edited file mentions the old program path, so after a move it no longer matches.
  env_.exe_path = "/usr/bin/kiv";
  EXPECT_FALSE(harness_is_set_up(env_, Harness::ClaudeCode));
  EXPECT_EQ(summary(reapply_setups(env_, context(CredentialPlan::Chat))), "");
}

TEST_F(ReapplyTest, OneHarnessFailingLeavesTheOthers) {
  apply(Harness::Hermes, CredentialPlan::Chat);
  apply(Harness::Omp, CredentialPlan::Chat);
  // Hermes still counts as set up, but its file now can't be edited.
  write_file(hermes_config_path(env_), "providers: {x: 1}\n# velmora\n");
  auto results = reapply_setups(env_, context(CredentialPlan::Agent));
  // Omp comes before Hermes in the fixed order and is still rewritten although Hermes then fails.
  EXPECT_EQ(summary(results), "omp=wrote hermes=error ");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].outcome.error().kind, ErrorKind::Misconfigured);

  // An unreadable edited file with no owned file counts as not set up.
  fs::remove(hermes_config_path(env_));
  // A directory in the config file's place can't be read as text, so the edited file no longer
  // counts.
  fs::create_directories(hermes_config_path(env_));
  EXPECT_FALSE(harness_is_set_up(env_, Harness::Hermes));
}

}  // namespace

namespace {

TEST_F(ReapplyTest, AnUnknownPlanTouchesNothing) {
  apply(Harness::Omp, CredentialPlan::Chat);
  // reapply_all_setups with no plan returns nothing even though OMP is set up.
  EXPECT_TRUE(reapply_all_setups(env_, std::nullopt).empty());
  auto results = reapply_all_setups(env_, CredentialPlan::Chat);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].harness, Harness::Omp);
}

}  // namespace
