// `kiv unpair` while the proxy that `kiv token` started fetches a credential,
// through the built `kiv` and its file store (unpair_during_fetch.h).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "unpair_during_fetch.h"

namespace {

using namespace std::chrono_literals;

// The names of kiv's secrets in secrets.json, sorted as the file keeps them.
std::vector<std::string> secrets_in(const std::filesystem::path& secrets_file) {
  // Reads the whole file and reports a name when its quoted form followed by a colon appears
  // anywhere in the text; a missing file gives an empty text and so no names.
  std::ifstream in(secrets_file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> names;
  // The list is in alphabetical order and names are kept in that order, so the result is sorted,
  // as the `secrets` side of UnpairDuringFetch requires.
  for (const char* name : {"day-credential", "device-key", "local-proxy-key", "next-day-credential"}) {
    if (text.str().find("\"" + std::string(name) + "\":") != std::string::npos) names.emplace_back(name);
  }
  return names;
}

}  // namespace

TEST(UnpairDuringFetchE2e, NothingOfTheOldPairingIsLeftOnceItsProxyEnds) {
  if (!std::filesystem::exists(KIV_SIM_BIN)) GTEST_SKIP() << "kiv-sim is not built";
  // Each case gets its own SimComputer, so the second case starts from a fresh pairing and folder
  // rather than from the first case's unpaired state.
  for (const bool pair_again : {false, true}) {
    SCOPED_TRACE(pair_again ? "paired again right after" : "unpaired");
    e2e::SimComputer computer;
    ASSERT_TRUE(computer.pair());
    ASSERT_TRUE(e2e::exited_with(computer.token(), 0));
    // The pid of the proxy that `kiv token` left listening, taken before unpairing so its end can
    // be watched in /proc.
    const int proxy = e2e::listener_pid(computer.port());
    ASSERT_NE(proxy, 0);
    const e2e::UnpairDuringFetch sides{
        [&](const std::vector<std::string>& args) { return computer.kiv(args); },
        [&](const std::string& method, const std::string& target, const std::string& json) {
          return computer.sim(method, target, json);
        },
        [&](const std::string& path) { return computer.count(path); },
        [&] {
          return computer.proxy({"POST", "/v1/messages", {}, R"({"model":"m","max_tokens":5})", {}});
        },
        [&] {
          const auto proc = std::filesystem::path("/proc") / std::to_string(proxy);
          // Polls up to 1500 times 20 ms, about 30 s, for the process's /proc entry to go.
          for (int i = 0; i < 1500 && std::filesystem::exists(proc); ++i) std::this_thread::sleep_for(20ms);
          return !std::filesystem::exists(proc);
        },
        [&] { return secrets_in(computer.dir() / "config" / "secrets.json"); },
        computer.sim_url(),
        4s,
    };
    e2e::unpair_during_a_fetch(sides, pair_again);
  }
}
