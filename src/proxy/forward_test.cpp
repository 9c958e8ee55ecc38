#include "proxy/forward.h"

#include "proxy/forward_fixture.h"

namespace {

TEST_F(ForwardTest, HeadersAndBodyInBothDirections) {
  // Built with an explicit length of 10 so embedded zero bytes are kept; the harness must get
  // these bytes back unchanged, so the proxy may not decode or re-encode a body labelled gzip.
  const std::string gzip_body("\x1f\x8b\x08\x00\x01\x02\x00\xff\x10\x00", 10);
  start([&](const HttpRequest&) {
    return fixed_answer(200,
                        {"Set-Cookie: a=1", "Set-Cookie: b=2", "Content-Encoding: gzip", "Connection: keep-alive",
                         "Keep-Alive: timeout=5", "X-Kiv-Proxy: 0", "X-Model: m1"},
                        gzip_body);
  });
  // A token for the current period, so forward_request uses it directly and no credential job
  // runs.
  state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
  HarnessRequest request;
  request.path = "/v1/messages?beta=true";
  // The explicit length of 12 keeps the embedded zero byte and the byte after it, so the body must
  // travel as bytes, not as a C string.
  request.body = std::string("{\"a\":\"\xc3\xa9\"}\0x", 12);
  // The harness authenticates with the fixture's local secret in both Authorization and X-Api-Key;
  // the two X-Rep lines check that duplicates survive in order.
  request.headers = {"Authorization: Bearer kiv-local-test",
                     "X-Api-Key: kiv-local-test",
                     "Cookie: c=1",
                     "Proxy-Authorization: Basic eA==",
                     "TE: trailers",
                     "Upgrade: websocket",
                     "Keep-Alive: timeout=1",
                     "Connection: keep-alive",
                     "User-Agent: claude-cli/2.0",
                     "Accept-Encoding: gzip",
                     "X-Rep: 1",
                     "X-Rep: 2",
                     "Anthropic-Version: 2023-06-01"};
  HarnessAnswer answer = send(request);
  ASSERT_EQ(answer.ending, Ending::Complete);

  // Exactly one upstream request: a 200 answer is never retried.
  ASSERT_EQ(api_->requests().size(), 1u);
  const HttpRequest sent = api_->requests().front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/messages?beta=true");
  EXPECT_EQ(sent.body, request.body);
  // The local secret is replaced by the cached token.
  EXPECT_EQ(sent.values("authorization"), (std::vector<std::string>{"Bearer " + token_at(CredentialPlan::Chat, 0)}));
  EXPECT_EQ(sent.values("host"), (std::vector<std::string>{"127.0.0.1:" + std::to_string(api_->port())}));
  EXPECT_EQ(sent.values("content-length"), (std::vector<std::string>{std::to_string(request.body.size())}));
  // None of these may reach the model API; transfer-encoding is listed even though the harness
  // sent a Content-Length body.
  for (const char* dropped :
       {"x-api-key", "cookie", "proxy-authorization", "te", "upgrade", "keep-alive", "transfer-encoding"}) {
    SCOPED_TRACE(dropped);
    EXPECT_TRUE(sent.values(dropped).empty());
  }
  EXPECT_EQ(sent.values("user-agent"), (std::vector<std::string>{"claude-cli/2.0"}));
  EXPECT_EQ(sent.values("accept-encoding"), (std::vector<std::string>{"gzip"}));
  EXPECT_EQ(sent.values("x-rep"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(sent.values("anthropic-version"), (std::vector<std::string>{"2023-06-01"}));

  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, gzip_body);
  EXPECT_EQ(answer.values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(answer.values("content-encoding"), (std::vector<std::string>{"gzip"}));
  EXPECT_EQ(answer.values("x-kiv-proxy"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(answer.values("x-model"), (std::vector<std::string>{"m1"}));
  // The upstream's Content-Length and Keep-Alive are dropped because the proxy reframes the answer
  // in its own chunked encoding.
  EXPECT_TRUE(answer.values("content-length").empty());
  EXPECT_TRUE(answer.values("keep-alive").empty());
  EXPECT_EQ(answer.values("transfer-encoding"), (std::vector<std::string>{"chunked"}));  // ours, not theirs
  // Polled, because the in-flight count can drop only after the harness has read the last chunk.
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
}

TEST_F(ForwardTest, TargetIsBaseAddressAndPathJoined) {
  // The "/" suffix gives a base URL ending in a slash; joined with "/v1/models?limit=2" it yields
  // "//v1/models?limit=2", so the join is plain concatenation with no slash merging.
  start([](const HttpRequest&) { return fixed_answer(204, {}, ""); }, "/");
  state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
  HarnessRequest request;
  // A GET makes send attach no body.
  request.method = "GET";
  request.path = "/v1/models?limit=2";
  HarnessAnswer answer = send(request);
  EXPECT_EQ(answer.status, 204);
  EXPECT_EQ(api_->requests().at(0).target, "//v1/models?limit=2");
}

TEST_F(ForwardTest, BodyLimit) {
  start([](const HttpRequest&) { return fixed_answer(200, {}, "ok"); });
  state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;
    bool forwarded;
  };
  // One case at kRequestBodyLimit and one a byte above it, each with Content-Length and with
  // chunked framing, so both body readers enforce the same bound.
  const Case cases[] = {
      {"exactly the limit", kRequestBodyLimit, false, true},
      {"one byte over", kRequestBodyLimit + 1, false, false},
      {"exactly the limit, chunked", kRequestBodyLimit, true, true},
      {"one byte over, chunked", kRequestBodyLimit + 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = api_->requests().size();
    HarnessRequest request;
    request.body.assign(c.size, 'x');
    // This header makes send switch to send_chunked, which frames the whole body as one chunk on a
    // raw socket.
    if (c.chunked) request.headers.push_back("Transfer-Encoding: chunked");
    HarnessAnswer answer = send(request);
    if (c.forwarded) {
      EXPECT_EQ(answer.status, 200);
      ASSERT_EQ(api_->requests().size(), before + 1);
      EXPECT_EQ(api_->requests().back().body.size(), c.size);
    } else {
      EXPECT_EQ(answer.status, 413);
      EXPECT_EQ(answer.body,
                "{\"type\":\"error\",\"error\":{\"type\":\"request_too_large\",\"message\":\"The request is "
                "larger than 32 MB.\"}}");
      EXPECT_TRUE(answer.values("x-kiv-proxy").empty());
      EXPECT_EQ(api_->requests().size(), before);
    }
  }
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
}

TEST_F(ForwardTest, CachedCredential) {
  struct Case {
    const char* name;
    std::string cached;  // empty: nothing cached
    bool sent;           // used without a job; otherwise the job runs and meets NotPaired
  };
  // Only a token of the current period, for either plan, is used directly; a period one before or
  // after, unparsable text, or an empty cache sends the request through the credential job
  // instead.
  const Case cases[] = {
      {"current period", token_at(CredentialPlan::Chat, 0), true},
      {"current hour of the trial", token_at(CredentialPlan::Day, 0), true},
      {"previous period", token_at(CredentialPlan::Chat, -1), false},
      {"next period", token_at(CredentialPlan::Chat, 1), false},
      {"not a token", "kiv1.nope", false},
      {"nothing cached", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start([](const HttpRequest&) { return fixed_answer(200, {}, "ok"); });
    if (!c.cached.empty()) state_->credential_cache.replace(c.cached);
    HarnessAnswer answer = send({});
    if (c.sent) {
      EXPECT_EQ(answer.status, 200);
      ASSERT_EQ(api_->requests().size(), 1u);
      EXPECT_EQ(api_->requests().at(0).values("authorization"), (std::vector<std::string>{"Bearer " + c.cached}));
      // A short wait suffices: no job ran, so nothing fires stop_signal.
      EXPECT_FALSE(stop_was_notified(200ms));
    } else {
      EXPECT_EQ(answer.status, 401);
      EXPECT_EQ(answer.body,
                "{\"type\":\"error\",\"error\":{\"type\":\"authentication_error\",\"message\":\"kiv couldn't get "
                "today's credential: " +
                    AppError::not_paired().text() + ".\"}}");
      EXPECT_TRUE(api_->requests().empty());
      // The generous 30 s bound covers the job actually running, reading the empty config
      // directory and failing with NotPaired.
      EXPECT_TRUE(stop_was_notified(30s)) << "NotPaired stops the proxy";
      // A refused job leaves the cache as it was.
      auto still = state_->credential_cache.copy();
      // copy() yields null when nothing is cached; that is compared as the empty string, matching
      // the "nothing cached" case.
      EXPECT_EQ(still ? std::string(still->view()) : std::string(), c.cached);
    }
  }
}

TEST_F(ForwardTest, RemovedDeviceOpensTheAccountPageOncePerDay) {
  start([&](const HttpRequest&) { return fixed_answer(200, {}, "{}"); });
  // A paired computer whose relay says the device is gone.
  FakeRelay relay;
  // The relay reports the device as gone: status 401 with no account.
  relay.account_status = 401;
  relay.account = "";
  PairedComputer computer(relay.url());
  auto recorder = std::make_shared<CommandRecorder>();
  computer.env.fixed_now = kNow;
  computer.env.command_recorder = recorder;
  computer.env.os_kind = OsKind::Linux;
  computer.env.prefetch = false;
  serve_as(computer.env);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    HarnessAnswer answer = send({});
    EXPECT_NE(answer.body.find("kiv couldn't get today's credential"), std::string::npos) << answer.body;
  }
  EXPECT_TRUE(api_->requests().empty());
  // Two failed requests, yet the recorder holds exactly one opener command: the account page is
  // opened once, not once per request.
  EXPECT_EQ(recorder->lines(),
            std::vector<std::string>{opener_line(OsKind::Linux, "https://app.velmora.com/#account")});
}

TEST_F(ForwardTest, UnauthorizedAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool retried;  // a second attempt, whose forced credential job meets NotPaired here
  };
  // Only a 401 whose body contains invalid_credential in lower case forces a credential job and a
  // second attempt; another 401 reason, upper case, or a 403 is passed through unchanged.
  const Case cases[] = {
      {"401 invalid_credential", 401, "{\"error\":{\"type\":\"invalid_credential\"}}", true},
      {"401 for another reason", 401, "{\"error\":{\"type\":\"expired_key\"}}", false},
      {"401 with the word in other case", 401, "INVALID_CREDENTIAL", false},
      {"403 invalid_credential", 403, "invalid_credential", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler captures c by reference; this works because the case outlives every request made
    // in this iteration.
    start([&](const HttpRequest&) { return fixed_answer(c.status, {"X-Reason: r", "Set-Cookie: s=1"}, c.body); });
    state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
    HarnessAnswer answer = send({});
    EXPECT_EQ(api_->requests().size(), 1u);
    if (c.retried) {
      EXPECT_EQ(answer.status, 401);
      EXPECT_NE(answer.body.find("kiv couldn't get today's credential"), std::string::npos);
      EXPECT_TRUE(stop_was_notified(30s));
    } else {
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.body, c.body);
      EXPECT_EQ(answer.values("x-reason"), (std::vector<std::string>{"r"}));
      EXPECT_EQ(answer.values("set-cookie"), (std::vector<std::string>{"s=1"}));
      EXPECT_EQ(answer.values("x-kiv-proxy"), (std::vector<std::string>{"1"}));
      EXPECT_FALSE(stop_was_notified(200ms));
    }
  }
}

TEST_F(ForwardTest, StreamedEventsArriveAsSent) {
  start([](const HttpRequest&) {
    // Four events, each framed as a hex-sized chunk; the first goes at once and the rest 200 ms
    // apart, followed by the terminating zero-size chunk.
    Script s{answer_head(200, {"Content-Type: text/event-stream", "Transfer-Encoding: chunked"}), {}, true};
    for (int i = 0; i < 4; ++i) {
      std::string event = "event: e\ndata: " + std::to_string(i) + "\n\n";
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", event.size());
      s.pieces.push_back({i == 0 ? 0ms : 200ms, size + event + "\r\n"});
    }
    s.pieces.push_back({0ms, "0\r\n\r\n"});
    return s;
  });
  state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
  std::vector<std::uint64_t> counts;
  HarnessRequest request;
  bool last_event_seen = false;
  // Records the in-flight count while the answer is still streaming; counts taken after the last
  // event are skipped because forwarding may already have ended.
  request.on_chunk = [&](const std::string& data) {
    // From the last event on, the proxy may already be done with the answer.
    if (data.find("data: 3") != std::string::npos) last_event_seen = true;
    if (!last_event_seen) counts.push_back(in_flight());
    return true;
  };
  HarnessAnswer answer = send(request);
  ASSERT_EQ(answer.ending, Ending::Complete);
  EXPECT_EQ(answer.values("content-type"), (std::vector<std::string>{"text/event-stream"}));
  // Four recorded pieces means each event arrived as its own read; the terminating chunk adds
  // none, because take ignores empty data.
  ASSERT_EQ(answer.chunk_times.size(), 4u);
  for (std::size_t i = 1; i < answer.chunk_times.size(); ++i) {
    // 150 ms leaves 50 ms of slack against the 200 ms spacing; a shorter gap means the proxy
    // buffered events and released them together.
    EXPECT_GE(answer.chunk_times[i] - answer.chunk_times[i - 1], 150ms) << "event " << i << " was held back";
  }
  // Until the last event the answer is still being sent.
  ASSERT_FALSE(counts.empty());
  for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_GE(counts[i], 1u) << "chunk " << i;
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
}

TEST_F(ForwardTest, HarnessHangingUpEndsTheUpstreamTransfer) {
  start([](const HttpRequest&) {
    Script s{answer_head(200, {"Transfer-Encoding: chunked"}), {}};
    // 200 events 50 ms apart would last about 10 s, far longer than the roughly 3 s that
    // eventually waits, so the checks below pass only if the hang-up ends the transfer early.
    for (int i = 0; i < 200; ++i) s.pieces.push_back({50ms, "6\r\nevent\n\r\n"});
    return s;
  });
  state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
  HarnessRequest request;
  // Returning false makes the harness hang up after its first piece.
  request.on_chunk = [](const std::string&) { return false; };
  HarnessAnswer answer = send(request);
  EXPECT_EQ(answer.ending, Ending::StoppedByReader);
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
  EXPECT_TRUE(eventually([&] { return state_->upstream->active_transfers() == 0; }));
  EXPECT_TRUE(eventually([&] { return api_->peer_gone(); }));
}

TEST_F(ForwardTest, UpstreamFailures) {
  // The head promises 100 bytes but only 7 ("partial") are sent.
  start([](const HttpRequest&) { return Script{answer_head(200, {"Content-Length: 100"}), {{0ms, "partial"}}, true}; });
  state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
  // The answer breaks off: so does the harness's, without its last chunk.
  HarnessAnswer broken = send({});
  // The 200 head and the 7 bytes are forwarded, but the harness's answer then breaks off instead
  // of ending cleanly.
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.body, "partial");
  EXPECT_NE(broken.ending, Ending::Complete);

  // Nothing listens at the model API's address.
  std::uint16_t closed_port;
  {
    // Binds an ephemeral port and closes it at the end of the block, leaving a port with most
    // likely no listener.
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port);
  // A new state aimed at the closed port shares the existing upstream client; set_state makes only
  // later connections use it.
  auto moved =
      std::make_shared<ProxyState>(clone_app_env(state_->app_env), base, Secret("kiv-local-test"), state_->fingerprint,
                                   ModelApiClient{}, port_, ioc_.get_executor(), pool_.get_executor());
  moved->upstream = state_->upstream;
  moved->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
  set_state(moved);
  HarnessAnswer unreachable = send({});
  EXPECT_EQ(unreachable.status, 502);
  const std::string prefix =
      "{\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"kiv couldn't reach "
      "the model API at " +
      base + " (";
  // Only the prefix and suffix are fixed, because the text inside the parentheses depends on the
  // connect error reported.
  EXPECT_EQ(unreachable.body.substr(0, prefix.size()), prefix) << unreachable.body;
  EXPECT_TRUE(unreachable.body.ends_with("). Check your connection and try again.\"}}")) << unreachable.body;
  EXPECT_TRUE(unreachable.values("x-kiv-proxy").empty());
}

// Framing without end from the model API: a chunk-size line or trailers
// break the harness's answer off, an endless header block is the proxy's
// 502; the proxy holds a few KiB of the 128 MiB sent however fast it comes
// (the model API path has no whole-request time-out to end it).
TEST_F(ForwardTest, UpstreamFramingWithoutEndIsRefused) {
  const std::string chunked = answer_head(200, {"Transfer-Encoding: chunked"});
  const std::string field_lines = kivtest::field_lines("X-Field");
  struct Case {
    const char* name;
    std::string head;
    std::string filler;
    long status;
    std::string body;
    Ending ending;
  };
  const Case cases[] = {
      {"chunk-size line", chunked + "1;x=", std::string(64 * 1024, 'a'), 200, "", Ending::Broken},
      {"trailers", chunked + "2\r\nok\r\n0\r\n", field_lines, 200, "ok", Ending::Broken},
      {"header block", "HTTP/1.1 200 OK\r\n", field_lines, 502, "", Ending::Complete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Up to std::size_t{128} << 20 bytes, that is 134,217,728, of head plus repeated filler.
    kivtest::EndlessAnswer endless(c.head, c.filler, std::size_t{128} << 20);
    // serve_for reuses the fixture's acceptor and swaps in a state aimed at this case's endless
    // server.
    serve_for(endless.server.url());
    state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
    kivtest::MemoryWatch memory;
    HarnessAnswer answer = send({});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.ending, c.ending);
    if (c.status == 502) {
      EXPECT_EQ(answer.body,
                "{\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"kiv couldn't reach "
                "the model API at " +
                    endless.server.url() +
                    " (the answer isn't HTTP (header limit exceeded)). Check your connection and try "
                    "again.\"}}");
    } else {
      EXPECT_EQ(answer.body, c.body);
    }
    RecordProperty(std::string("growth_kib ") + c.name, std::to_string(memory.growth() / 1024));
    // Growth must stay under 16 MiB while 128 MiB is sent, so the proxy may not accumulate the
    // unending framing.
    EXPECT_LT(memory.growth(), std::size_t{16} << 20) << "sent " << endless.sent();
    EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
  }
}

TEST_F(ForwardTest, HarnessExpectIsAnsweredHereNotPassedOn) {
  start([](const HttpRequest&) { return fixed_answer(200, {}, "ok"); });
  state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
  HarnessRequest request;
  // send turns this into a client header while writing the body with the head, so the proxy has to
  // answer Expect itself.
  request.headers = {"Expect: 100-continue"};
  request.body = std::string(4096, 'b');
  // The harness sends the body with the head, waiting for no go-ahead.
  HarnessAnswer answer = send(request);
  EXPECT_EQ(answer.status, 200);
  ASSERT_EQ(api_->requests().size(), 1u);
  EXPECT_TRUE(api_->requests()[0].values("expect").empty());
  EXPECT_EQ(api_->requests()[0].body, request.body);
}

TEST_F(ForwardTest, OnlyTheStartOfAnUnauthorizedBodyIsSearched) {
  // The word sits after 200 KiB of filler, past the 64 KiB that are searched.
  const std::string late = std::string(200 * 1024, 'x') + "invalid_credential";
  // The word at the start, followed by 200 KiB of spaces, so body length alone does not suppress
  // the retry.
  const std::string early = "{\"error\":\"invalid_credential\"}" + std::string(200 * 1024, ' ');
  struct Case {
    const char* name;
    std::string body;
    bool retried;
  };
  const Case cases[] = {
      {"the word past the first 64 KiB", late, false},
      {"the word at the start of a long body", early, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start([&](const HttpRequest&) { return fixed_answer(401, {"X-Reason: r"}, c.body); });
    state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
    HarnessAnswer answer = send({});
    EXPECT_EQ(api_->requests().size(), 1u);
    EXPECT_EQ(answer.status, 401);
    if (c.retried) {
      // The forced credential job meets NotPaired here.
      EXPECT_NE(answer.body.find("kiv couldn't get today's credential"), std::string::npos);
    } else {
      // The unsearched case must still stream the full body of roughly 200 KiB through unchanged.
      EXPECT_EQ(answer.body, c.body);  // the rest streamed through whole
      EXPECT_EQ(answer.values("x-reason"), (std::vector<std::string>{"r"}));
    }
  }
}

// A replaced credential goes, and its bytes with it, once its last request
// has read it: no io thread keeps its copy until that thread's next request.
TEST_F(ForwardTest, AReplacedCredentialGoesAfterItsLastRequest) {
  start([](const HttpRequest&) { return fixed_answer(200, {}, "ok"); });
  state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
  // The cache holds the only lasting owner, so this weak pointer expires exactly when nothing else
  // keeps the credential.
  std::weak_ptr<const CachedCredential> first = state_->credential_cache.current();
  // Four requests, so both of the fixture's io threads likely serve at least one.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(send({}).status, 200);  // on both io threads, likely
  ASSERT_FALSE(first.expired());
  state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0) + "x");
  // Checked immediately after replace with no polling: no request or thread may still hold a copy.
  EXPECT_TRUE(first.expired()) << "an io thread kept the replaced credential";
  ASSERT_EQ(api_->requests().size(), 4u);
}

// The same for the cache alone: a thread that reads while the credential is
// replaced keeps the old one until its read ends, and no longer; readers and
// replaces on many threads at once (ThreadSanitizer runs this suite).
TEST(CredentialCacheTest, AReplacedTokenGoesWhenItsLastReadEnds) {
  CredentialCache cache;
  cache.replace("kiv1.first");
  std::weak_ptr<const CachedCredential> first = cache.current();
  std::promise<void> reading;
  std::promise<void> replaced;
  std::thread reader([&] {
    // Here keeps the credential alive while it is read; release() ends that hold.
    CredentialCache::Here here = cache.current_here();
    EXPECT_EQ(here.get()->token.view(), "kiv1.first");
    reading.set_value();
    // The promises force the order: the reader holds the old token, then the main thread replaces
    // it, then the reader checks again.
    replaced.get_future().wait();
    EXPECT_EQ(here.get()->token.view(), "kiv1.first");  // still whole while read
    here.release();
    EXPECT_TRUE(first.expired()) << "the read ended, the token stayed";
    EXPECT_EQ(cache.current_here().get()->token.view(), "kiv1.second");
  });
  reading.get_future().wait();
  cache.replace("kiv1.second");
  // The reader's Here still owns "kiv1.first", so the replace alone cannot free it.
  EXPECT_FALSE(first.expired());
  replaced.set_value();
  reader.join();

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  // The stress phase runs three readers, which take and drop a Here in a loop while 2000 replaces
  // run on the main thread.
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        CredentialCache::Here here = cache.current_here();
        ASSERT_NE(here.get(), nullptr);
        EXPECT_TRUE(here.get()->token.view().starts_with("kiv1.")) << "a token read while it went";
      }
    });
  }
  std::vector<std::weak_ptr<const CachedCredential>> old;
  for (int i = 0; i < 2000; ++i) {
    // Each weak pointer is taken just before its credential is replaced, starting with
    // "kiv1.second" and ending with "kiv1.token-1998".
    old.push_back(cache.current());
    cache.replace("kiv1.token-" + std::to_string(i));
  }
  stop = true;
  for (auto& t : readers) t.join();
  cache.replace("kiv1.last");
  // Once the readers have stopped, every one of the 2000 replaced credentials must be gone.
  EXPECT_TRUE(std::ranges::all_of(old, [](const auto& token) { return token.expired(); }));
}

TEST(HopByHop, TheElevenNamesInAnyCase) {
  // Eleven names are treated as hop-by-hop, including the credential, cookie, host and length
  // headers the proxy rewrites; matching ignores case.
  for (const char* name : {"authorization", "Connection", "CONTENT-LENGTH", "cookie", "Keep-Alive", "x-api-key", "host",
                           "proxy-authorization", "TE", "transfer-encoding", "upgrade"}) {
    EXPECT_TRUE(is_hop_by_hop(name)) << name;
  }
  // Related names stay end-to-end: "tes" checks that matching is exact rather than a prefix of
  // "te", and "trailer" and "proxy-authenticate" are not in the set.
  for (const char* name : {"set-cookie", "proxy-authenticate", "trailer", "x-kiv-proxy", "content-type", "tes"}) {
    EXPECT_FALSE(is_hop_by_hop(name)) << name;
  }
}

}  // namespace
