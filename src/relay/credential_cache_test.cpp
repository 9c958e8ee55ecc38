/*
 * Exercises current_credential and the plan readers against a FakeRelay on loopback and a
 * PairedComputer whose clock is fixed. The fixture lists a chat key for day 20000 and hourly keys
 * for hours 10 and 11 of that day, so fetches at kNow succeed for either plan. The tests judge
 * behaviour by counting relay requests per path, by reading the key store back, and by whether
 * token.lock was created. Concurrency is driven by threads with cloned environments. Pairing
 * changes are injected through the relay's on_credential_request hook and the store's change lock.
 */
#include "relay/credential_cache.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/file_lock.h"
#include "relay/account_page.h"
#include "relay/fake_relay.h"
#include "relay/relay_fixture.h"

namespace {

using namespace std::chrono_literals;

// With this day, kNow/86400 is 20000 and kNow/3600 is 1728039599/3600 = 480010, which equals
// kDay*24+10.
constexpr std::uint64_t kDay = 20000;
constexpr std::uint64_t kNow = kDay * 86400 + 3600 * 10 + 3599;  // 10:59:59 UTC on day 20000

// Builds a token that parses, with a filler nonce and a 256-byte filler signature. The cache code
// here never verifies it, and different fill values make tokens of the same plan and period
// differ.
std::string token(CredentialPlan plan, std::uint32_t day, std::uint8_t fill = 1) {
  Credential c;
  c.plan = plan;
  c.day = day;
  c.nonce.fill(fill);
  c.signature.assign(256, fill);
  return encode_credential_token(c);
}

// Generated once and shared by every test, so every fixture lists the same issuer key.
const FakeIssuerKey& issuer_key() {
  static const FakeIssuerKey key = FakeIssuerKey::generate();
  return key;
}

struct CacheTest : ::testing::Test {
  FakeRelay relay;
  PairedComputer computer{relay.url()};
  std::shared_ptr<CommandRecorder> recorder = std::make_shared<CommandRecorder>();

  CacheTest() {
    relay.issuer_keys = {issuer_key()};
    // The listed keys are chat for day 20000 and the day plan for hours 480010 and 480011. All use
    // issuer key 0 and none is adult.
    relay.listed = {{"chat", static_cast<std::uint32_t>(kDay), false, 0},
                    {"day", static_cast<std::uint32_t>(kDay * 24 + 10), false, 0},
                    {"day", static_cast<std::uint32_t>(kDay * 24 + 11), false, 0}};
    computer.env.fixed_now = kNow;
    computer.env.command_recorder = recorder;
  }
  // Only the locked path creates token.lock, so its absence shows that the unlocked check
  // answered.
  bool lock_file_exists() { return std::filesystem::exists(computer.env.config_dir / "token.lock"); }
};

}  // namespace

TEST_F(CacheTest, UsableDayCredentialIsReturnedWithoutLockOrRelay) {
  std::string day = token(CredentialPlan::Chat, kDay);
  computer.store(kDayCredentialSecret, day);
  auto got = current_credential(computer.env, false);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->view(), day);
  EXPECT_FALSE(lock_file_exists());
  // A /v1/account count of zero shows no fetch began, because fetch_credential asks for the
  // account first.
  EXPECT_EQ(relay.count("/v1/account"), 0);
}

TEST_F(CacheTest, CurrentPrefetchedCredentialIsPromotedWithoutARelayCall) {
  std::string next = token(CredentialPlan::Chat, kDay, 2);
  computer.store(kDayCredentialSecret, token(CredentialPlan::Chat, kDay - 1));
  computer.store(kNextDayCredentialSecret, next);
  auto got = current_credential(computer.env, false);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->view(), next);
  EXPECT_EQ(computer.stored(kDayCredentialSecret), next);
  EXPECT_EQ(computer.stored(kNextDayCredentialSecret), std::nullopt);
  EXPECT_EQ(relay.count("/v1/account"), 0);
  // Promotion runs under the lock, so the lock file exists even though the relay was never asked.
  EXPECT_TRUE(lock_file_exists());
}

TEST_F(CacheTest, FetchesWhenNothingUsableIsStored) {
  struct Case {
    const char* name;
    std::optional<std::string> day;
    std::optional<std::string> next;
    bool force;
    std::string refused = {};  // with force: the token the model API refused
  };
  const std::string future_next = token(CredentialPlan::Chat, kDay + 1, 3);
  const std::string usable = token(CredentialPlan::Chat, kDay, 4);
  const std::string current_next = token(CredentialPlan::Chat, kDay, 5);
  // The future next token is for day 20001 and is not promoted. In the forced cases current_next
  // stays, because force skips promotion.
  const Case cases[] = {
      {"empty cache", std::nullopt, std::nullopt, false},
      {"a next credential still in the future stays", std::nullopt, future_next, false},
      {"a day entry that is no token behaves as absent", std::string("kiv1.garbage"), std::nullopt, false},
      {"force ignores a usable day and a current next", usable, current_next, true},
      {"force over a refused token that is still the stored one", usable, std::nullopt, true, usable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)keystore_delete(computer.env.keystore, kDayCredentialSecret);
    (void)keystore_delete(computer.env.keystore, kNextDayCredentialSecret);
    if (c.day) computer.store(kDayCredentialSecret, *c.day);
    if (c.next) computer.store(kNextDayCredentialSecret, *c.next);
    // Request counts add up across cases, so each case checks its own difference.
    int before = relay.count("/v1/credentials");
    auto got = current_credential(computer.env, c.force, c.refused);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(relay.count("/v1/credentials") - before, 1);
    auto parsed = parse_credential_token(got->view());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->day, kDay);
    EXPECT_EQ(computer.stored(kDayCredentialSecret), std::string(got->view()));
    // No case touches next-day-credential, so it must come back exactly as stored.
    EXPECT_EQ(computer.stored(kNextDayCredentialSecret), c.next);
  }
}

// Another holder fetched while this one waited for the lock: its fresh token
// is taken in place of the refused one, and the relay isn't asked again.
TEST_F(CacheTest, ForcedOverARefusedTokenTakesANewerStoredOne) {
  const std::string refused = token(CredentialPlan::Chat, kDay, 4);
  const std::string newer = token(CredentialPlan::Chat, kDay, 6);
  // Only the newer token is stored. It differs from the refused one, so the locked re-check
  // returns it.
  computer.store(kDayCredentialSecret, newer);
  auto got = current_credential(computer.env, true, refused);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->view(), newer);
  EXPECT_EQ(relay.count("/v1/credentials"), 0);
}

TEST_F(CacheTest, HourlyCredentialExpiresAtTheHour) {
  // The account names the day plan, so the hourly period numbers apply.
  relay.account =
      "{\"account_id\":\"a\",\"credential_plan\":\"day\",\"status\":\"trial\","
      "\"devices_used\":1,\"device_limit\":3}";
  std::string ten = token(CredentialPlan::Day, kDay * 24 + 10);
  computer.store(kDayCredentialSecret, ten);
  auto at_1059 = current_credential(computer.env, false);
  ASSERT_TRUE(at_1059.has_value());
  EXPECT_EQ(at_1059->view(), ten);
  EXPECT_EQ(relay.count("/v1/credentials"), 0);

  // At this time 39600/3600 gives hour 11, so period 480011 no longer matches the stored 480010,
  // and the fetch uses the hour-11 key.
  computer.env.fixed_now = kNow + 1;  // 11:00:00
  auto at_1100 = current_credential(computer.env, false);
  ASSERT_TRUE(at_1100.has_value()) << at_1100.error().text();
  EXPECT_EQ(relay.count("/v1/credentials"), 1);
  EXPECT_EQ(parse_credential_token(at_1100->view())->day, kDay * 24 + 11);
}

TEST_F(CacheTest, SixteenConcurrentCallersFetchOnce) {
  // The delay keeps the first fetch in flight, so the other 15 threads queue on token.lock and
  // find its token when they re-read.
  relay.credential_delay = 200ms;
  std::vector<std::string> tokens(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    threads.emplace_back([&, i] {
      // Each thread works on its own cloned environment, as a separate caller would.
      AppEnv env = clone_app_env(computer.env);
      auto got = current_credential(env, false);
      if (got) tokens[i] = std::string(got->view());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(relay.count("/v1/credentials"), 1);
  ASSERT_FALSE(tokens[0].empty());
  for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]);
}

// `kiv unpair` (and maybe a new pairing) while a fetch runs: unpairing takes
// no lock, so it changes the key store while the fetch waits for the relay,
// or while the fetched token is being written (the write is held back by the
// store's change lock, and the pairing changes meanwhile). The fetch stores
// nothing, or takes back what it wrote, and ends as not paired; the key store
// is left as unpairing (and the new pairing) made it.
TEST_F(CacheTest, AFetchDuringWhichThePairingChangesStoresNothing) {
  struct Case {
    const char* name;
    bool paired_again;  // a new pairing's device key replaces the old one
    bool force;
    bool during_write;
  };
  const Case cases[] = {
      {"unpaired while the relay answers", false, false, false},
      {"paired again while the relay answers", true, false, false},
      {"paired again while the relay answers a forced fetch", true, true, false},
      {"unpaired while the fetched token is written", false, false, true},
      {"paired again while a forced fetch's token is written", true, true, true},
  };
  const std::string refused = token(CredentialPlan::Chat, kDay, 7);
  const std::string yesterdays = token(CredentialPlan::Chat, kDay - 1, 8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairedComputer fresh{relay.url()};
    fresh.env.fixed_now = kNow;
    fresh.store(kDayCredentialSecret, c.force ? refused : yesterdays);
    // Guards the change thread between its assignment on the server thread and the join on this
    // one.
    std::mutex change_mutex;
    std::thread change;  // started on the relay's thread, joined here
    relay.on_credential_request = [&] {
      // Changing the pairing before the answer goes out makes the device check before the write
      // fail.
      if (!c.during_write) return fresh.leave_pairing(c.paired_again);
      // Taken before the answer goes, so the fetch's write waits for it.
      auto held = lock_for_changes(fresh.env.secrets_path);
      ASSERT_TRUE(held.has_value());
      std::lock_guard guard(change_mutex);
      change = std::thread([&fresh, &c, lock = std::move(*held)]() mutable {
        std::this_thread::sleep_for(300ms);  // the fetch finishes and waits to write
        fresh.leave_pairing(c.paired_again);
        lock = FileLock();
      });
    };
    auto got = current_credential(fresh.env, c.force, c.force ? refused : std::string_view());
    {
      std::lock_guard guard(change_mutex);
      if (change.joinable()) change.join();
    }
    relay.on_credential_request = nullptr;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::NotPaired);
    // The key store must match what unpairing, and any new pairing, leaves on its own. That shows
    // no written token stayed and no entry of the new pairing was removed.
    EXPECT_EQ(fresh.secrets(), PairedComputer::after_unpairing(c.paired_again));
  }
}

TEST_F(CacheTest, DeviceRemovedOpensNothingButTheCallersOpenTheAccountPageOncePerDay) {
  // A 401 on /v1/account makes the fetch end as DeviceRemoved.
  relay.account_status = 401;
  relay.account = "";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto got = current_credential(computer.env, false);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::DeviceRemoved);
    // Nothing is recorded before the first opener call, so current_credential opens nothing
    // itself. The final check shows the second opener call on the same day added nothing.
    EXPECT_EQ(recorder->lines().size(), i == 0 ? 0u : 1u);
    open_account_page_if_removed(computer.env, got.error());
  }
  EXPECT_EQ(recorder->lines(),
            std::vector<std::string>{opener_line(OsKind::Linux, "https://app.velmora.com/#account")});
}

TEST(CacheNotPaired, NoConfigurationIsNotPaired) {
  // No configuration is written, so load_config stops the call before the unreachable relay
  // address is used.
  PairedComputer computer("http://127.0.0.1:1", false);
  auto got = current_credential(computer.env, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::NotPaired);
}

TEST_F(CacheTest, CachedPlanIgnoresThePeriod) {
  EXPECT_EQ(cached_credential_plan(computer.env), std::nullopt);
  // Period 5 is far from kDay, yet the plan is still read.
  computer.store(kDayCredentialSecret, token(CredentialPlan::Agent, 5));
  EXPECT_EQ(cached_credential_plan(computer.env), CredentialPlan::Agent);
  computer.store(kDayCredentialSecret, "not a token");
  EXPECT_EQ(cached_credential_plan(computer.env), std::nullopt);
}

TEST_F(CacheTest, AccountPlanComesFromTheRelay) {
  EXPECT_EQ(account_credential_plan(computer.env), CredentialPlan::Chat);
  // Without a credential_plan field, the account reports no plan, so the reader gives none.
  relay.account = "{\"account_id\":\"a\",\"status\":\"free\",\"devices_used\":1,\"device_limit\":3}";
  EXPECT_EQ(account_credential_plan(computer.env), std::nullopt);
}

TEST(AccountPlan, SilentRelayGivesNoneAfterFiveSeconds) {
  // The relay would name a plan, but only long after the 5 s time-out: a
  // client that waited past it gets the plan and fails. The server's wait
  // ends with the test, so the test takes the time-out's 5 s at any load.
  const std::string late_answer = kivtest::closing_answer(
      200,
      "{\"account_id\":\"acc\",\"credential_plan\":\"chat\",\"status\":\"active\",\"devices_used\":1,"
      "\"device_limit\":3}");
  kivtest::HttpServer silent([&](const kivtest::HttpRequest&) {
    return kivtest::Script{"", {{60s, late_answer}}, true};
  });
  PairedComputer computer(silent.url());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(account_credential_plan(computer.env), std::nullopt);
  // The 100 ms slack lets the measured wait fall slightly short of the 5 s time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
}
