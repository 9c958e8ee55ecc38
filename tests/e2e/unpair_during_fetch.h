// `kiv unpair` while the running proxy fetches a credential, and maybe `kiv
// pair` right after it, driven through the sides a test gives (the Linux kiv
// with its file store, or kiv.exe under wine on the Credential Manager).
//
// The model API refuses the proxy's credential once, so the proxy fetches a
// new one, and kiv-sim holds that issuance for `issuance_delay`. The relay's
// removal of the device fails, so the issuance it is holding still goes
// through, as with a relay that has checked the device and is slow to sign.
// Unpairing stops the proxy (whose stop waits for the fetch) and deletes the
// secrets while the fetch still waits. The fetch then stores nothing: its
// request gets the not-paired answer, and once the old proxy has ended the
// key store holds nothing, or the new pairing's device key alone.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "exit_status.h"
#include "forward_fixture.h"

namespace e2e {

struct UnpairDuringFetch {
  std::function<kivtest::ProcessResult(const std::vector<std::string>&)> kiv;
  // A control call to kiv-sim: POST with a JSON body, or GET without one.
  std::function<std::string(const std::string& method, const std::string& target, const std::string& json)> sim;
  std::function<int(const std::string& path)> count;  // requests kiv-sim has seen on a path
  std::function<HttpAnswer()> forward;                // a request to the proxy with the local key
  std::function<bool()> old_proxy_ended;              // waits for the paired proxy's end
  std::function<std::vector<std::string>()> secrets;  // the names in the key store, sorted
  std::string sim_url;
  std::chrono::milliseconds issuance_delay;
};

inline void unpair_during_a_fetch(const UnpairDuringFetch& sides, bool pair_again) {
  using namespace std::chrono_literals;
  sides.sim("POST", "/sim/switch", R"({"path":"/v1/messages","invalid_credential":true,"times":1})");
  sides.sim("POST", "/sim/switch",
            R"({"path":"/v1/credentials","times":1,"delay_ms":)" + std::to_string(sides.issuance_delay.count()) + "}");
  sides.sim("POST", "/sim/switch", R"({"path":"/v1/devices/self","status":503})");
  const int issued = sides.count("/v1/credentials");
  std::future<HttpAnswer> answer = std::async(std::launch::async, sides.forward);
  const auto fetching = [&] { return sides.count("/v1/credentials") > issued; };
  for (int i = 0; i < 1500 && !fetching(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fetching()) << "the proxy didn't ask for a new credential";

  const auto started = std::chrono::steady_clock::now();
  const kivtest::ProcessResult unpair = sides.kiv({"unpair"});
  EXPECT_TRUE(exited_with(unpair, 0));
  EXPECT_TRUE(
      unpair.out.ends_with(". Remove it under Devices in the web app.\n"
                           "Deleted the device key, the cached credential and the config from this machine.\n"))
      << unpair.out;
  if (pair_again) {
    const std::string minted = sides.sim("POST", "/sim/pairing-codes", "{}");
    const auto at = minted.find("\"code\":\"") + 8;
    const kivtest::ProcessResult pair =
        sides.kiv({"pair", minted.substr(at, 8), "--relay", sides.sim_url, "--api", sides.sim_url});
    EXPECT_TRUE(exited_with(pair, 0));
  }
  // Else the issuance may have ended before the key store changed, and the run would show nothing.
  ASSERT_LT(std::chrono::steady_clock::now() - started, sides.issuance_delay - 1s)
      << "unpairing took longer than the issuance it was to overtake";

  const HttpAnswer refused = answer.get();
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_NE(refused.body.find("kiv couldn't get today's credential: not paired"), std::string::npos) << refused.body;
  ASSERT_TRUE(sides.old_proxy_ended()) << "the old proxy didn't end";
  EXPECT_EQ(sides.secrets(), pair_again ? std::vector<std::string>{"device-key"} : std::vector<std::string>{});
}

}  // namespace e2e
