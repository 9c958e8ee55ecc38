/*
 * Tests credential issuance against a FakeRelay. It covers period numbering from a fixed clock,
 * reading the stored device key, and how fetch_credential picks an issuer key or fails. The
 * IssuanceTest fixture pairs a computer with the fake relay, gives the relay copies of two shared
 * issuer keys, and fixes the clock at kNow. Each test sets relay fields (listed keys, account
 * JSON, sign_with, credential_answer) before calling fetch. fetch loads the saved config and
 * passes it, with an offset, to fetch_credential. The relay's per-path request counts show which
 * endpoints were reached.
 */
#include "relay/issuance.h"

#include <gtest/gtest.h>

#include "relay/fake_relay.h"
#include "relay/relay_fixture.h"

namespace {

// 20000 whole days plus 5000 s. Since 5000 < 86400 the day number is 20000, and the hour number is
// 480000 + 5000/3600 = 480001. The tests below expect exactly these numbers for daily and hourly
// plans.
constexpr std::uint64_t kNow = 20000ull * 86400 + 5000;  // inside day 20000, hour 480001

// The shared keys: generating RSA keys is slow, so every test reuses two.
const std::vector<FakeIssuerKey>& issuer_keys() {
  // A function-local static, built once on the first call and then shared by every fixture in the
  // process.
  static const std::vector<FakeIssuerKey> keys = {FakeIssuerKey::generate(), FakeIssuerKey::generate()};
  return keys;
}

struct IssuanceTest : ::testing::Test {
  FakeRelay relay;
  // Members initialise in declaration order, so relay exists before computer reads its URL.
  PairedComputer computer{relay.url()};
  IssuanceTest() {
    // The shared vector is const, so a test that edits relay.issuer_keys, as
    // UnreadableIssuerKeyAndRefusals does, changes only this relay's copy.
    relay.issuer_keys = issuer_keys();
    computer.env.fixed_now = kNow;
  }
  // load_config yields a result wrapping an optional, and both layers must hold a value. EXPECT is
  // used rather than ASSERT because gtest's fatal assertions only work in functions returning
  // void.
  Result<IssuedCredential> fetch(std::uint32_t offset = 0) {
    auto config = load_config(computer.env.config_dir);
    EXPECT_TRUE(config.has_value() && config->has_value());
    return fetch_credential(computer.env, **config, offset);
  }
};

}  // namespace

// Each expected value is now / period_length + offset, kept to 32 bits. For example, 86399/86400 =
// 0 but 86400 gives 1, and the day plan at 7200 s gives 2 + 1 = 3. A huge hour count of 2^32 + 2
// keeps only its low 2. A day count of 4294967295 plus offset 1 wraps to 0.
TEST(Periods, NumbersFollowThePlansPeriodLength) {
  struct Case {
    const char* name;
    std::uint64_t now;
    CredentialPlan plan;
    std::uint32_t offset;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"chat one second before the first day ends", 86399, CredentialPlan::Chat, 0, 0},
      {"chat next period then", 86399, CredentialPlan::Chat, 1, 1},
      {"chat at the day boundary", 86400, CredentialPlan::Chat, 0, 1},
      {"chat next at the boundary", 86400, CredentialPlan::Chat, 1, 2},
      {"agent counts days too", 3 * 86400 + 1, CredentialPlan::Agent, 0, 3},
      {"day plan counts hours", 7200, CredentialPlan::Day, 1, 3},
      {"day plan at 10:59:59", 10 * 3600 + 3599, CredentialPlan::Day, 0, 10},
      {"day plan at 11:00:00", 11 * 3600, CredentialPlan::Day, 0, 11},
      {"low 32 bits of a huge hour count", (1ull << 32) * 3600 + 7200, CredentialPlan::Day, 0, 2},
      {"offset wraps around", 4294967295ull * 86400, CredentialPlan::Chat, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment per case, with only the clock set.
    AppEnv env;
    env.fixed_now = c.now;
    EXPECT_EQ(current_period_number(env, c.plan, c.offset), c.want);
  }
  EXPECT_EQ(period_length(CredentialPlan::Day), 3600u);
  EXPECT_EQ(period_length(CredentialPlan::Chat), 86400u);
  EXPECT_EQ(period_length(CredentialPlan::Agent), 86400u);
}

// The absent key gives NotPaired. Each corrupt form gives KeychainFailed with the same message: a
// seed one byte short or long, trailing '=' padding, or 43 characters (the unpadded base64url
// length of 32 bytes) ending in '+', which is outside base64url.
TEST(LoadDeviceKey, ReadsTheStoredSeedOrSaysWhatIsWrong) {
  PairedComputer computer("http://127.0.0.1:1", true, false);
  {
    SCOPED_TRACE("absent");
    auto key = load_device_key(computer.env);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind, ErrorKind::NotPaired);
  }
  const std::string corrupt = "the stored device key is corrupt; run `kiv unpair` and pair again";
  // Thirty-three zero bytes; the 31-byte case reuses a prefix of the same array.
  std::array<std::uint8_t, 33> long_seed{};
  struct Case {
    const char* name;
    std::string stored;
  };
  const Case cases[] = {
      {"31 bytes", base64url_encode(std::span<const std::uint8_t>(long_seed.data(), 31))},
      {"33 bytes", base64url_encode(long_seed)},
      {"padding", base64url_encode(PairedComputer::seed()) + "="},
      {"outside the alphabet", std::string(42, 'A') + "+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    computer.store(kDeviceKeySecret, c.stored);
    auto key = load_device_key(computer.env);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind, ErrorKind::KeychainFailed);
    EXPECT_EQ(key.error().message, corrupt);
  }
  // A well-formed seed must load and yield the same public key as deriving it straight from the
  // seed.
  computer.store(kDeviceKeySecret, base64url_encode(PairedComputer::seed()));
  auto key = load_device_key(computer.env);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->public_key(), DeviceKey::from_seed(PairedComputer::seed())->public_key());
}

// Offset 0 and 1 each select the listed chat key for period 20000 + offset. The issued token must
// parse back to that plan, day and a false adult flag, and each fetch costs one credentials
// request.
TEST_F(IssuanceTest, FetchesAVerifiedCredentialForThePeriod) {
  relay.listed = {{"chat", 20000, false, 0}, {"chat", 20001, false, 1}};
  for (std::uint32_t offset : {0u, 1u}) {
    SCOPED_TRACE(offset);
    auto issued = fetch(offset);
    ASSERT_TRUE(issued.has_value()) << issued.error().text();
    EXPECT_EQ(issued->period_number, 20000 + offset);
    auto credential = parse_credential_token(issued->token.view());
    ASSERT_TRUE(credential.has_value());
    EXPECT_EQ(credential->plan, CredentialPlan::Chat);
    EXPECT_EQ(credential->day, 20000 + offset);
    EXPECT_FALSE(credential->adult);
  }
  EXPECT_EQ(relay.count("/v1/credentials"), 2);
}

// The relay signs with the key sign_with names, and a signature by another key fails to verify, so
// a successful fetch shows the client chose that listed entry. The choices are: the earlier of two
// matches, skipping a wrong adult flag, taking the adult key for an adult account, and using hour
// 480001 rather than day 20000 for the day plan.
TEST_F(IssuanceTest, ChoosesTheFirstKeyForPlanPeriodAndAdultFlag) {
  struct Case {
    const char* name;
    std::string account;
    std::vector<FakeRelay::ListedKey> listed;
    int sign_with;
  };
  const std::string adult_agent =
      "{\"account_id\":\"a\",\"credential_plan\":\"agent\",\"status\":\"ok\","
      "\"devices_used\":1,\"device_limit\":3,\"adult\":true}";
  // A trial status with the day plan still gets a credential.
  const std::string hourly =
      "{\"account_id\":\"a\",\"credential_plan\":\"day\",\"status\":\"trial\","
      "\"devices_used\":1,\"device_limit\":3}";
  const Case cases[] = {
      {"two match: the earlier one", relay.account, {{"chat", 20000, false, 0}, {"chat", 20000, false, 1}}, 0},
      {"adult flag differs: passed over", relay.account, {{"chat", 20000, true, 0}, {"chat", 20000, false, 1}}, 1},
      {"adult account takes the adult key", adult_agent, {{"agent", 20000, false, 0}, {"agent", 20000, true, 1}}, 1},
      {"hourly plan counts hours", hourly, {{"day", 20000, false, 0}, {"day", 480001, false, 1}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The relay persists across cases, so each iteration sets every field its case depends on.
    relay.account = c.account;
    relay.listed = c.listed;
    relay.sign_with = c.sign_with;
    auto issued = fetch();
    ASSERT_TRUE(issued.has_value()) << issued.error().text();
  }
}

// A banned status gives AccountSuspended, and an account with no plan gives PlanNotPaid carrying
// "status: " plus the status untrimmed. Both stop before /v1/keys is requested. The key cases each
// make one keys request and fail as InvalidCredential, naming the plan and period or the signature
// problem.
TEST_F(IssuanceTest, AccountAndKeyFailures) {
  struct Case {
    const char* name;
    std::string account;
    std::vector<FakeRelay::ListedKey> listed;
    std::string credential_answer;
    ErrorKind kind;
    std::string message;
    int keys_requests;
  };
  const Case cases[] = {
      {"banned with a plan",
       "{\"account_id\":\"a\",\"credential_plan\":\"chat\",\"status\":\"banned\","
       "\"devices_used\":1,\"device_limit\":3}",
       {},
       "",
       ErrorKind::AccountSuspended,
       "",
       0},
      {"no plan keeps the status as sent",
       "{\"account_id\":\"a\",\"status\":\" lapsed. \","
       "\"devices_used\":1,\"device_limit\":3}",
       {},
       "",
       ErrorKind::PlanNotPaid,
       "status:  lapsed. ",
       0},
      {"empty key list",
       relay.account,
       {},
       "",
       ErrorKind::InvalidCredential,
       "it has no chat key for period 20000; check that this computer's date and time are right",
       1},
      {"keys for other periods only",
       relay.account,
       {{"chat", 19999, false, 0}, {"agent", 20000, false, 0}},
       "",
       ErrorKind::InvalidCredential,
       "it has no chat key for period 20000; check that this computer's date and time are right",
       1},
      {"padded blind signature",
       relay.account,
       {{"chat", 20000, false, 0}},
       "{\"blind_signature\":\"AAAA=\"}",
       ErrorKind::InvalidCredential,
       "the blind signature isn't base64url",
       1},
      {"a signature by another key",
       relay.account,
       {{"chat", 20000, false, 0}},
       "",
       ErrorKind::InvalidCredential,
       "the signature doesn't verify",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The relay's counter is cumulative over the loop, so each case checks only its own increase.
    int keys_before = relay.count("/v1/keys");
    relay.account = c.account;
    relay.listed = c.listed;
    relay.credential_answer = c.credential_answer;
    // The listed key is the first shared key, so sign_with 1 has the other shared key sign; every
    // other case sets -1.
    relay.sign_with = std::string(c.name) == "a signature by another key" ? 1 : -1;
    auto issued = fetch();
    ASSERT_FALSE(issued.has_value());
    EXPECT_EQ(issued.error().kind, c.kind);
    EXPECT_EQ(issued.error().message, c.message);
    EXPECT_EQ(relay.count("/v1/keys") - keys_before, c.keys_requests);
  }
}

TEST_F(IssuanceTest, UnreadableIssuerKeyAndRefusals) {
  relay.listed = {{"chat", 20000, false, 0}};
  // An spki that isn't base64url must fail the fetch with the reading error appended to a fixed
  // prefix.
  relay.issuer_keys[0].spki = "not+base64url";
  auto issued = fetch();
  ASSERT_FALSE(issued.has_value());
  EXPECT_EQ(issued.error().kind, ErrorKind::InvalidCredential);
  EXPECT_TRUE(issued.error().message.starts_with("unreadable issuer key: ")) << issued.error().message;

  // The relay state from the first half stays in place; now the account lookup answers 401 with an
  // empty body, which the device rule maps to DeviceRemoved.
  relay.account_status = 401;
  relay.account = "";
  issued = fetch();
  ASSERT_FALSE(issued.has_value());
  EXPECT_EQ(issued.error().kind, ErrorKind::DeviceRemoved);
}
