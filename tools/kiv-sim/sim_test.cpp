// Drives a real kiv-sim through the protocol with the protocol library, as
// the program will: pairing, signed requests, issuer keys, blind issuance,
// the model API's credential check, and the switches other tests rely on.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "proto/base64url.h"
#include "proto/blind.h"
#include "proto/json.h"
#include "proto/records.h"
#include "proto/signing.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "text.h"
#include "tools/kiv-sim/sim_test_support.h"

namespace {

using simtest::Answer;
using simtest::cut_short;
using simtest::got_nothing;

// A running kiv-sim, stopped when the fixture ends.
class SimTest : public ::testing::Test {
 protected:
  // Every test starts its own kiv-sim with the agent plan and keeps its first pairing code, which
  // must be 8 characters long. The code pairs only one device, so a test that pairs a second
  // device mints another code through /sim/pairing-codes.
  void SetUp() override {
    sim_ = std::make_unique<simtest::RunningSim>(std::vector<std::string>{"--plan", "agent"});
    ASSERT_TRUE(sim_->ready());
    code_ = sim_->code();
    ASSERT_EQ(code_.size(), 8u);
  }

  // Headers are passed as whole "name: value" lines. The same name may appear more than once, and
  // the echo test relies on that.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::vector<std::string>& headers = {}) {
    return sim_->call(method, path, body, headers);
  }

  // Each call uses content-type application/json, even a GET with an empty body. The empty body is
  // still signed as zero bytes.
  Answer signed_call(const Ed25519Key& key, const std::string& device_id, const std::string& method,
                     const std::string& path, const std::string& body = "") {
    // A later ts for each call, so that equal requests in one second are no replay.
    const std::string auth = device_authorization_at(method, path, std::nullopt, as_bytes_view(std::string_view(body)),
                                                     key, device_id, signing_clock_secs() + ts_step_++);
    return call(method, path, body, {"authorization: " + auth, "content-type: application/json"});
  }

  // Each device in a test gets its own Ed25519 key, made from 32 random seed bytes, so no two
  // paired devices share a public key.
  static Ed25519Key fresh_key() {
    std::uint8_t seed[32];
    RAND_bytes(seed, sizeof seed);
    return *Ed25519Key::from_seed(seed);
  }

  // The body has the shape {"code":…,"device":{"public_key":…,"name":"test box","kind":"tool"}},
  // with the public key base64url-encoded.
  std::string pair_body(const Ed25519Key& key, const std::string& code) {
    proto::json::CompactWriter w;
    w.begin_object().key("code").string(code).key("device").begin_object();
    w.key("public_key").string(base64url_encode(key.public_key())).key("name").string("test box");
    w.key("kind").string("tool").end_object().end_object();
    return w.take();
  }

  // When the body is no ApiError, the raw body goes into the returned text, so a failed EXPECT_EQ
  // shows what the sim answered.
  std::string error_type(const Answer& a) {
    const auto e = read_api_error(a.body);
    return e ? e->error.type : "(no ApiError: " + a.body + ")";
  }

  // Pairs a fresh device and returns its id.
  std::string pair(const Ed25519Key& key) {
    // A refused pairing or an unreadable registration makes pair return "". The callers' empty
    // checks and ASSERTs then stop the test early.
    const Answer a = call("POST", "/v1/pair", pair_body(key, code_));
    EXPECT_EQ(a.status, 200) << a.body;
    const auto reg = read_device_registered(a.body);
    EXPECT_TRUE(reg) << a.body;
    return reg ? reg->device_id : "";
  }

  // The whole issuance, as the program does it; the token or "".
  std::string fetch_token(const Ed25519Key& key, const std::string& device_id, std::int64_t day_shift = 0) {
    // The account view decides which issuer key fits: its credential plan and adult flag must both
    // match the key. With no credential plan there is nothing to fetch.
    const auto view = read_account_view(signed_call(key, device_id, "GET", "/v1/account").body);
    if (!view || !view->credential_plan) return "";
    const auto keys = read_issuer_keys(call("GET", "/v1/keys").body);
    if (!keys) return "";
    // Days are counted as whole days since 1970. For example, 172800 seconds gives day 2, and with
    // day_shift 1 the key sought is day 3.
    const std::uint32_t day = static_cast<std::uint32_t>(std::time(nullptr) / 86400 + day_shift);
    // Only the first key that matches plan, day and adult is tried, and every outcome returns from
    // inside the loop. A day with no key at all, as with day_shift 2, ends at the final return "".
    for (const IssuerKeyInfo& info : keys->keys) {
      if (info.plan != *view->credential_plan || info.day != day || info.adult != view->adult) continue;
      auto pub = issuer_public_key(info.spki);
      if (!pub) return "";
      // The blinded request keeps the state that finish_credential needs. It is moved into
      // finish_credential together with the blind signature to unblind it.
      auto request = begin_credential_request(*pub, info.plan, info.adult, day);
      if (!request) return "";
      proto::json::CompactWriter body;
      body.begin_object().key("plan").string(credential_plan_json_name(info.plan)).key("day").number(day);
      body.key("blind_message").string(base64url_encode(request->blind_message)).end_object();
      const Answer a = signed_call(key, device_id, "POST", "/v1/credentials", body.text());
      const auto response = read_credential_response(a.body);
      if (!response) return "";
      const auto sig = base64url_decode(response->blind_signature);
      if (!sig) return "";
      auto credential = finish_credential(std::move(*request), *pub, *sig);
      if (!credential) return "";
      return encode_credential_token(*credential);
    }
    return "";
  }

  // Timestamps start 10 seconds ahead of the signing clock and rise by one on each signed_call. A
  // test that also signs with the bare clock, or with now+1 and now+2, therefore gets different
  // headers.
  std::uint64_t ts_step_ = 10;
  std::unique_ptr<simtest::RunningSim> sim_;
  std::string code_;
};

// A used code answers 404 invalid_pairing_code. A code chosen through /sim/pairing-codes then
// pairs once.
TEST_F(SimTest, PairingUsesTheCodeUp) {
  const Ed25519Key key = fresh_key();
  EXPECT_FALSE(pair(key).empty());
  const Answer again = call("POST", "/v1/pair", pair_body(fresh_key(), code_));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error_type(again), "invalid_pairing_code");
  const Answer minted = call("POST", "/sim/pairing-codes", R"({"code":"ABCD2345"})");
  EXPECT_EQ(call("POST", "/v1/pair", pair_body(fresh_key(), "ABCD2345")).status, 200) << minted.body;
  // A pair body without its device object is refused as invalid_body.
  EXPECT_EQ(error_type(call("POST", "/v1/pair", R"({"code":"ABCD2345"})")), "invalid_body");
}

TEST_F(SimTest, SignedRequestsAreCheckedAndReplaysRefused) {
  const Ed25519Key key = fresh_key();
  const std::string id = pair(key);
  // Without an explicit ts, the header carries the signing clock's current second. Sending the
  // very same header a second time is answered as replayed_request.
  const std::string auth = device_authorization("GET", "/v1/account", std::nullopt, {}, key, id);
  const Answer first = call("GET", "/v1/account", "", {"authorization: " + auth});
  ASSERT_EQ(first.status, 200) << first.body;
  const auto view = read_account_view(first.body);
  ASSERT_TRUE(view) << first.body;
  EXPECT_EQ(view->credential_plan, CredentialPlan::Agent);
  // Only the one device paired in this test counts toward devices_used.
  EXPECT_EQ(view->devices_used, 1u);
  EXPECT_EQ(error_type(call("GET", "/v1/account", "", {"authorization: " + auth})), "replayed_request");

  struct Row {
    const char* name;
    std::string authorization;
    const char* type;
  };
  // now is read once. Rows that must reach the signature check use now+1 and now+2, so they don't
  // collide with each other or with the header above. The old row lies an hour back and is refused
  // as clock_skew instead.
  const std::uint64_t now = signing_clock_secs();
  const Ed25519Key stranger = fresh_key();
  // Every row must answer 401 with its own type. "other path" is signed for /v1/keys but sent to
  // /v1/account, so its signature doesn't cover the request that was sent.
  const Row rows[] = {
      {"no header", "", "unauthorized"},
      {"other scheme", "authorization: Bearer x", "unauthorized"},
      {"unknown device", "authorization: " + device_authorization_at("GET", "/v1/account", {}, {}, key, "dev_x", now),
       "unknown_device"},
      {"old ts", "authorization: " + device_authorization_at("GET", "/v1/account", {}, {}, key, id, now - 3600),
       "clock_skew"},
      {"other key", "authorization: " + device_authorization_at("GET", "/v1/account", {}, {}, stranger, id, now + 1),
       "bad_signature"},
      {"other path", "authorization: " + device_authorization_at("GET", "/v1/keys", {}, {}, key, id, now + 2),
       "bad_signature"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> headers;
    // An empty authorization in a row means the request goes out with no authorization header at
    // all.
    if (!row.authorization.empty()) headers.push_back(row.authorization);
    const Answer a = call("GET", "/v1/account", "", headers);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(error_type(a), row.type);
  }
}

TEST_F(SimTest, IssuedCredentialsPassTheModelApiAndOthersDoNot) {
  const Ed25519Key key = fresh_key();
  const std::string id = pair(key);
  const std::string token = fetch_token(key, id);
  ASSERT_FALSE(token.empty());

  // One token is used again and again across all three model API paths, and each time it is
  // accepted.
  for (const char* path : {"/v1/messages", "/v1/chat/completions", "/v1/responses"}) {
    SCOPED_TRACE(path);
    const Answer ok = call("POST", path, R"({"model":"m1"})", {"authorization: Bearer " + token});
    EXPECT_EQ(ok.status, 200) << ok.body;
    // The whole answer carries the sim's greeting and the model name "m1" from the request.
    EXPECT_NE(ok.body.find("Hello from kiv-sim."), std::string::npos) << ok.body;
    EXPECT_NE(ok.body.find("\"m1\""), std::string::npos);
    // With "stream":true, the answer comes as "data: " lines, and the greeting's tail appears
    // within them.
    const Answer streamed = call("POST", path, R"({"stream":true})", {"authorization: Bearer " + token});
    EXPECT_EQ(streamed.status, 200);
    EXPECT_NE(streamed.body.find("data: "), std::string::npos);
    EXPECT_NE(streamed.body.find(" kiv-sim."), std::string::npos);

    std::string tampered = token;
    // Only the second-to-last character is switched between A and B, so the token keeps its shape
    // but no longer verifies. For example, "…xAz" becomes "…xBz".
    tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
    // The empty string sends "Bearer " with nothing after it, and it must also be refused as
    // invalid_credential.
    for (const std::string& bad : {tampered, std::string("kiv1.nope"), std::string()}) {
      const Answer refused = call("POST", path, "{}", {"authorization: Bearer " + bad});
      EXPECT_EQ(refused.status, 401);
      EXPECT_NE(refused.body.find("invalid_credential"), std::string::npos) << refused.body;
    }
  }
  // The next day's credential is issued but is not yet good at the model API.
  const std::string tomorrow = fetch_token(key, id, 1);
  ASSERT_FALSE(tomorrow.empty());
  EXPECT_EQ(call("POST", "/v1/messages", "{}", {"authorization: Bearer " + tomorrow}).status, 401);
  EXPECT_TRUE(fetch_token(key, id, 2).empty());
}

TEST_F(SimTest, AccountStatesAndRemovalChangeTheAnswers) {
  const Ed25519Key key = fresh_key();
  const std::string id = pair(key);
  // Day 1 lies far in the past, so the body is refused as wrong_day before its blind_message "AA"
  // is looked at.
  const std::string body = R"({"plan":"agent","day":1,"blind_message":"AA"})";
  EXPECT_EQ(error_type(signed_call(key, id, "POST", "/v1/credentials", body)), "wrong_day");
  // Each /sim/account call changes one part of the account, and the same body is then refused for
  // a new reason. A chat plan gives plan_mismatch, no plan gives payment_required, and banned
  // gives banned even though agent matches again.
  call("POST", "/sim/account", R"({"credential_plan":"chat"})");
  EXPECT_EQ(error_type(signed_call(key, id, "POST", "/v1/credentials", body)), "plan_mismatch");
  call("POST", "/sim/account", R"({"credential_plan":null})");
  EXPECT_EQ(error_type(signed_call(key, id, "POST", "/v1/credentials", body)), "payment_required");
  call("POST", "/sim/account", R"({"status":"banned","credential_plan":"agent"})");
  EXPECT_EQ(error_type(signed_call(key, id, "POST", "/v1/credentials", body)), "banned");
  call("POST", "/sim/account", R"({"status":"active"})");
  // A daily limit of zero refuses even a body with today's day and the right plan, answering 429.
  call("POST", "/sim/limits", R"({"daily_issuance":0})");
  const Answer limited = signed_call(
      key, id, "POST", "/v1/credentials",
      R"({"plan":"agent","day":)" + std::to_string(std::time(nullptr) / 86400) + R"(,"blind_message":"AA"})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(error_type(limited), "issuance_limit");

  // After DELETE /v1/devices/self, which answers 204, the same key and id are no longer
  // recognised.
  EXPECT_EQ(signed_call(key, id, "DELETE", "/v1/devices/self").status, 204);
  EXPECT_EQ(error_type(signed_call(key, id, "GET", "/v1/account")), "unknown_device");
}

TEST_F(SimTest, SwitchesShapeAnswersAndCountsAreKept) {
  // With times 1 the switch shapes one answer only, and the next /v1/keys answers normally.
  call("POST", "/sim/switch",
       R"({"path":"/v1/keys","status":503,"type":"banned","message":"m","retry_after":"9","times":1})");
  const Answer switched = call("GET", "/v1/keys");
  EXPECT_EQ(switched.status, 503);
  EXPECT_EQ(error_type(switched), "banned");
  EXPECT_EQ(switched.values("retry-after"), std::vector<std::string>{"9"});
  EXPECT_EQ(call("GET", "/v1/keys").status, 200);  // times ran out

  // A short-body switch sends a content-length larger than the body and then closes, which
  // cut_short detects. A close switch sends nothing at all.
  call("POST", "/sim/switch", R"({"path":"/v1/account","broken":"short-body","status":200,"body":"{}"})");
  EXPECT_TRUE(cut_short(call("GET", "/v1/account")));
  call("POST", "/sim/switch", R"({"path":"/v1/account","broken":"close"})");
  EXPECT_TRUE(got_nothing(call("GET", "/v1/account")));
  // /sim/reset comes before the counts are read, and the counts still hold the four requests.
  // /v1/keys was called twice, with 503 then 200, and /v1/account twice, short then closed. The
  // /sim control calls do not appear among them.
  call("POST", "/sim/reset");

  const Answer counts = call("GET", "/sim/counts");
  EXPECT_EQ(counts.body, R"({"/v1/account":2,"/v1/keys":2})");
  // Each recorded request carries one received_ms field, so counting that name counts the records
  // kept for /v1/keys.
  const std::string history = call("GET", "/sim/requests?path=/v1/keys").body;
  std::size_t recorded = 0;
  for (std::size_t at = history.find("\"received_ms\""); at != std::string::npos;
       at = history.find("\"received_ms\"", at + 1)) {
    ++recorded;
  }
  EXPECT_EQ(recorded, 2u) << history;
}

TEST_F(SimTest, EchoAndStreamSwitchesForTheModelApi) {
  const Ed25519Key key = fresh_key();
  const std::string token = fetch_token(key, pair(key));
  ASSERT_FALSE(token.empty());
  // The echo switch has no times, so it stays in place. Repeated headers come back as pairs in the
  // order they were sent, and the target keeps its query.
  call("POST", "/sim/switch", R"({"path":"/v1/messages","echo":true})");
  const Answer echo =
      call("POST", "/v1/messages?beta=1", "abc", {"authorization: Bearer " + token, "x-test: one", "x-test: two"});
  EXPECT_NE(echo.body.find(R"(["x-test","one"],["x-test","two"])"), std::string::npos) << echo.body;
  EXPECT_NE(echo.body.find(R"("target":"/v1/messages?beta=1")"), std::string::npos);
  EXPECT_NE(echo.body.find("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"), std::string::npos);

  // Posting a new switch for the same path replaces the echo. With 5 events and drop_after 3, the
  // stream is cut after its third event, so message_start arrives but message_stop never does.
  call("POST", "/sim/switch", R"({"path":"/v1/messages","events":5,"drop_after":3})");
  const Answer dropped = call("POST", "/v1/messages", R"({"stream":true})", {"authorization: Bearer " + token});
  EXPECT_TRUE(cut_short(dropped));
  EXPECT_NE(dropped.body.find("message_start"), std::string::npos);
  EXPECT_EQ(dropped.body.find("message_stop"), std::string::npos);

  // For one request, a good token is answered 401; the next request with the same token gets 200
  // again.
  call("POST", "/sim/switch", R"({"path":"/v1/messages","invalid_credential":true,"times":1})");
  EXPECT_EQ(call("POST", "/v1/messages", "{}", {"authorization: Bearer " + token}).status, 401);
  EXPECT_EQ(call("POST", "/v1/messages", "{}", {"authorization: Bearer " + token}).status, 200);
}

// What kiv-sim says, and its status, when it can't start.
TEST(SimStartTest, RefusesWhatItCannotServe) {
  namespace asio = boost::asio;
  // Binding port 0 lets the system pick a free port. The acceptor stays open, so kiv-sim finds
  // that port taken.
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io);
  holder.open(asio::ip::tcp::v4());
  holder.bind({asio::ip::address_v4::loopback(), 0});
  holder.listen();
  const std::string held = std::to_string(holder.local_endpoint().port());
  // missing.pem is never created, so both the certificate row and the release key row point at
  // nothing.
  const kivtest::TempDir dir;
  const std::string missing = path_text(dir / "missing.pem");

  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string error_start;
  };
  // An unknown flag exits with 2, and the other failures exit with 1. Every row must write nothing
  // to standard output and start its error text as given.
  const Row rows[] = {
      {"unknown flag", {"--nope"}, 2, "kiv-sim: unknown argument --nope\n"},
      {"port in use", {"--port", held}, 1, "kiv-sim: couldn't listen on 127.0.0.1:" + held + ": "},
      {"no certificate", {"--tls-cert", missing, "--tls-key", missing}, 1, "kiv-sim: couldn't use the certificate "},
      {"no release key", {"--release-key", missing}, 1, "kiv-sim: couldn't read the release key " + missing + "\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const kivtest::ProcessResult r = kivtest::run_process(KIV_SIM_BIN, row.args);
    EXPECT_EQ(r.exit_code, row.status);
    EXPECT_TRUE(r.err.starts_with(row.error_start)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// --issuer-key writes a fresh key where there is none, and a later run serves that key again.
TEST(SimStartTest, IssuerKeyFileIsWrittenOnceAndServedAgain) {
  const kivtest::TempDir dir;
  const std::filesystem::path file = dir / "issuer.pem";
  // Each call starts its own kiv-sim on the same file and returns the first issuer key's spki, or
  // "" if there is none.
  const auto first_key = [&]() -> std::string {
    const simtest::RunningSim sim({"--issuer-key", path_text(file)});
    EXPECT_TRUE(sim.ready());
    const auto keys = read_issuer_keys(sim.call("GET", "/v1/keys").body);
    return keys && !keys->keys.empty() ? keys->keys.front().spki : "";
  };
  const std::string written = first_key();
  ASSERT_FALSE(written.empty());
  EXPECT_TRUE(std::filesystem::exists(file));
  // Once the key is written, no issuer.pem.tmp may be left beside it.
  EXPECT_FALSE(std::filesystem::exists(dir / "issuer.pem.tmp"));
  // The second run must serve the key read back from the file, not a fresh one.
  EXPECT_EQ(first_key(), written);
}

// --release-dir serves the files in that folder and nothing beside it.
TEST(SimStartTest, ReleaseDirServesItsOwnFilesOnly) {
  const kivtest::TempDir dir;
  std::filesystem::create_directories(dir / "releases" / "sub");
  // outside.txt sits beside the served folder, and its text "outside" must never show up in any
  // answer.
  std::ofstream(dir / "releases" / "a.txt") << "inside";
  std::ofstream(dir / "outside.txt") << "outside";
  // Working in the test folder, so a name from the root without a drive
  // (Windows: "/users/...") would name the file outside.
  kivtest::ProcessOptions in_dir;
  in_dir.cwd = dir.path();
  const simtest::RunningSim sim({"--release-dir", path_text(dir / "releases")}, in_dir);
  ASSERT_TRUE(sim.ready());
  const std::filesystem::path outside = std::filesystem::absolute(dir / "outside.txt");
  // A path as UTF-8 with "/" between its parts, as a URL path has them.
  const auto generic_text = [](const std::filesystem::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
  };

  struct Row {
    std::string name;
    int status;
  };
  // Only a.txt lies inside the folder. Every other row tries to reach outside.txt, by an absolute
  // name, from the root, or by climbing with "..", and must answer 404.
  const Row rows[] = {
      {"a.txt", 200},
      {generic_text(outside), 404},                        // absolute
      {"/" + generic_text(outside.relative_path()), 404},  // from the root, no drive
      {"../outside.txt", 404},
      {"sub/../../outside.txt", 404},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Answer a = sim.call("GET", "/releases/" + row.name);
    EXPECT_EQ(a.status, row.status);
    // The check covers the 200 row as well, since "inside" does not contain "outside".
    EXPECT_EQ(a.body.find("outside"), std::string::npos);
  }
}

// POST /sim/shutdown is answered, then the process ends with status 0.
TEST(SimStartTest, ShutdownRequestEndsTheProcessWithStatusZero) {
  simtest::RunningSim sim;
  ASSERT_TRUE(sim.ready());
  // The shutdown request itself must be answered with 200 before the process ends.
  EXPECT_EQ(sim.call("POST", "/sim/shutdown").status, 200);
  // wait gives up after 60 seconds and then returns nothing, which fails the ASSERT.
  const auto end = sim.process().wait(std::chrono::seconds(60));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exit_code, 0);
}

}  // namespace
