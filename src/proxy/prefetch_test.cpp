/*
 * Tests the prefetch cycle arithmetic and the delay draw with case tables, then the fetch job
 * against a fake relay. PrefetchJobTest gives a paired computer whose clock is fixed at 1000 s
 * after the midnight of day kDay. At that time the next daily period is kDay + 1, and the relay
 * lists chat credentials for both days. Each job test checks the returned value or error and what
 * ended up stored under next-day-credential.
 */
#include "proxy/prefetch.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "relay/fake_relay.h"
#include "relay/issuance.h"
#include "relay/relay_fixture.h"

namespace {

// kMidnight is a whole number of days, so it is also an hour boundary: its day number is kDay and
// its hour number is kDay * 24.
constexpr std::uint64_t kDay = 20000;
constexpr std::uint64_t kMidnight = kDay * 86400;

TEST(PrefetchCycle, TimeArithmetic) {
  struct Case {
    const char* name;
    CredentialPlan plan;
    std::uint64_t now;
    std::int64_t remaining;
    std::uint32_t target;
    std::uint64_t sleep_after;  // from the same now to 5 s past the next boundary
  };
  // Checks: hourly at 7 h + 3400 s gives 3600 - 300 - 3400 = -100, target kDay*24 + 8 and sleep
  // 200 + 5. Daily at 85500 s leaves 86400 - 900 - 85500 = 0, so no fetch, and sleep 900 + 5.
  const Case cases[] = {
      {"daily plan, 1000 s after midnight", CredentialPlan::Chat, kMidnight + 1000, 86400 - 900 - 1000,
       static_cast<std::uint32_t>(kDay + 1), 86400 - 1000 + 5},
      {"agent plan at midnight", CredentialPlan::Agent, kMidnight, 85500, static_cast<std::uint32_t>(kDay + 1), 86405},
      {"daily plan inside the last 900 s", CredentialPlan::Chat, kMidnight + 85500, 0,
       static_cast<std::uint32_t>(kDay + 1), 905},
      {"hourly plan, 3400 s into the hour", CredentialPlan::Day, kMidnight + 7 * 3600 + 3400, -100,
       static_cast<std::uint32_t>(kDay * 24 + 8), 205},
      {"hourly plan, start of the hour", CredentialPlan::Day, kMidnight + 3600, 3300,
       static_cast<std::uint32_t>(kDay * 24 + 2), 3605},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrefetchCycle cycle = prefetch_cycle(c.now, c.plan);
    EXPECT_EQ(cycle.remaining, c.remaining);
    EXPECT_EQ(cycle.target, c.target);
    // The cycle's target must match period_number_at(now, plan, 1), the same check the job repeats
    // before it fetches.
    EXPECT_EQ(cycle.target, period_number_at(c.now, c.plan, 1));
    EXPECT_EQ(seconds_to_next_period(c.now, cycle.period), c.sleep_after);
  }
}

// Worked cases: max times 3 has low word 2^64 - 3, above the zone, so it is rejected. For
// remaining 1 the zone is 2^63 - 1, so max is rejected and 5 gives 0. For 1024 the zone is 2^63 -
// 1, and max - 2^53 gives high word 1023 and low word 2^63 - 1024, which is accepted.
TEST(PrefetchDelay, DrawnByMultiplyAndReject) {
  // remaining 3: zone is 3 << 62, minus 1. The product's high word is the
  // delay; a low word above the zone is rejected and a new number drawn.
  struct Case {
    const char* name;
    std::uint64_t remaining;
    std::vector<std::uint64_t> randoms;
    std::uint64_t delay;
    std::size_t draws;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"zero draws zero", 3, {0}, 0, 1},
      {"half way", 3, {1ULL << 63}, 1, 1},
      {"top of the range is rejected", 3, {max, 1ULL << 63}, 1, 2},
      {"remaining 1 is always 0", 1, {max, 5}, 0, 2},
      {"a power of two takes the top bits", 1024, {max - (1ULL << 53)}, 1023, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t drawn = 0;
    // at() throws if the draw asks for more numbers than the case lists, and drawn counts how many
    // it used.
    auto random = [&] { return c.randoms.at(drawn++); };
    EXPECT_EQ(draw_prefetch_delay(c.remaining, random), c.delay);
    EXPECT_EQ(drawn, c.draws);
  }
  // The fixed seed makes the range check repeatable across runs.
  std::mt19937_64 generator(7);
  for (std::uint64_t remaining : {1ULL, 2ULL, 84500ULL, 3300ULL}) {
    for (int i = 0; i < 1000; ++i) {
      ASSERT_LT(draw_prefetch_delay(remaining, [&] { return generator(); }), remaining);
    }
  }
}

// The issuer key is generated once on first use and shared by every job test.
const FakeIssuerKey& issuer_key() {
  static const FakeIssuerKey key = FakeIssuerKey::generate();
  return key;
}

std::string token(CredentialPlan plan, std::uint32_t day) {
  Credential c;
  c.plan = plan;
  c.day = day;
  // The signature is filler; only the plan and day of these tokens are compared.
  c.signature.assign(256, 3);
  return encode_credential_token(c);
}

struct PrefetchJobTest : ::testing::Test {
  FakeRelay relay;
  PairedComputer computer{relay.url()};
  static constexpr std::uint64_t kNow = kMidnight + 1000;
  const std::uint32_t next_day = static_cast<std::uint32_t>(kDay + 1);

  PrefetchJobTest() {
    relay.issuer_keys = {issuer_key()};
    relay.listed = {{"chat", static_cast<std::uint32_t>(kDay), false, 0}, {"chat", next_day, false, 0}};
    computer.env.fixed_now = kNow;
  }
};

TEST_F(PrefetchJobTest, StoresTheNextPeriodsCredential) {
  computer.store(kDayCredentialSecret, token(CredentialPlan::Chat, kDay));
  // The current day credential is stored, and no next credential is, so the job must fetch and
  // store the kDay + 1 credential.
  auto stored = prefetch_next_credential_job(computer.env, next_day, CredentialPlan::Chat);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_TRUE(*stored);
  auto next = computer.stored(kNextDayCredentialSecret);
  ASSERT_TRUE(next);
  auto parsed = parse_credential_token(*next);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->day, next_day);
  EXPECT_EQ(computer.stored(kDayCredentialSecret), token(CredentialPlan::Chat, kDay));  // untouched
}

TEST_F(PrefetchJobTest, NothingToDo) {
  struct Case {
    const char* name;
    std::uint32_t target;
    CredentialPlan plan;
    std::optional<std::string> already_stored;
  };
  const Case cases[] = {
      // The plan read was hourly, but the account now gets daily credentials.
      {"fetched period is not the target", static_cast<std::uint32_t>(kDay * 24 + 1), CredentialPlan::Day, {}},
      // The target was computed in an earlier period (the computer slept).
      {"target already passed", static_cast<std::uint32_t>(kDay), CredentialPlan::Chat, {}},
      {"next credential already stored", static_cast<std::uint32_t>(kDay + 1), CredentialPlan::Chat,
       token(CredentialPlan::Chat, static_cast<std::uint32_t>(kDay + 1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a new computer, so nothing stored by an earlier case carries over.
    PairedComputer fresh{relay.url()};
    fresh.env.fixed_now = kNow;
    if (c.already_stored) fresh.store(kNextDayCredentialSecret, *c.already_stored);
    const int fetches_before = relay.count("/v1/credentials");
    auto result = prefetch_next_credential_job(fresh.env, c.target, c.plan);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_FALSE(*result);
    EXPECT_EQ(fresh.stored(kNextDayCredentialSecret), c.already_stored);
    // The relay fetch count is only checked when a credential was already stored, because that
    // check returns before any fetch.
    if (c.already_stored) {
      EXPECT_EQ(relay.count("/v1/credentials"), fetches_before);
    }
  }
}

// `kiv unpair`, and maybe a new pairing, while the job waits for the relay:
// the next period's credential is not stored for the device that is gone.
TEST_F(PrefetchJobTest, AFetchDuringWhichThePairingChangesStoresNothing) {
  for (const bool paired_again : {false, true}) {
    SCOPED_TRACE(paired_again ? "paired again" : "unpaired");
    PairedComputer fresh{relay.url()};
    fresh.env.fixed_now = kNow;
    // The hook runs while the relay handles the credential request, so the pairing changes between
    // the fetch and the store.
    relay.on_credential_request = [&] { fresh.leave_pairing(paired_again); };
    auto result = prefetch_next_credential_job(fresh.env, next_day, CredentialPlan::Chat);
    // The hook is cleared before the assertions so a failing check can't leave it set for the next
    // case.
    relay.on_credential_request = nullptr;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::NotPaired);
    EXPECT_EQ(fresh.secrets(), PairedComputer::after_unpairing(paired_again));
  }
}

TEST_F(PrefetchJobTest, Failures) {
  // With no config, the job fails as NotPaired before it takes the lock or asks the relay.
  PairedComputer unpaired{relay.url(), /*with_config=*/false};
  unpaired.env.fixed_now = kNow;
  auto not_paired = prefetch_next_credential_job(unpaired.env, next_day, CredentialPlan::Chat);
  ASSERT_FALSE(not_paired);
  EXPECT_EQ(not_paired.error().kind, ErrorKind::NotPaired);

  // A 503 account status makes the job fail, and no next credential is stored.
  relay.account_status = 503;
  auto refused = prefetch_next_credential_job(computer.env, next_day, CredentialPlan::Chat);
  EXPECT_FALSE(refused);
  EXPECT_EQ(computer.stored(kNextDayCredentialSecret), std::nullopt);
}

}  // namespace
