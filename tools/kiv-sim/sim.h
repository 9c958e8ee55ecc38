// kiv-sim's model of the relay and the model API, apart from the network:
// requests come in as SimRequest and leave as SimResponse, which tells the
// server how to write the answer (whole, streamed with pauses, broken).
// Sim is shared by every connection thread; one mutex guards its state and
// is never held while an answer is written or a delay runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/credential.h"
#include "tools/kiv-sim/issuer.h"

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SimRequest {
  std::string method;  // upper case, as received
  std::string target;  // path and query
  std::string path;
  std::optional<std::string> query;
  Headers headers;  // names lower-cased
  std::string body;

  // The first value of a header, by lower-case name.
  std::optional<std::string> header(std::string_view name) const;
};

struct SimResponse {
  enum class Mode : std::uint8_t {
    Whole,      // status, headers, body with its content-length
    Stream,     // chunked, one chunk per event, with pauses
    ShortBody,  // a content-length larger than the body sent, then close
    Close,      // close the connection without answering
  };
  Mode mode = Mode::Whole;
  unsigned status = 200;
  Headers headers;
  std::string body;
  std::vector<std::string> events;  // Stream: written one by one
  std::chrono::milliseconds interval{0};
  std::optional<std::size_t> drop_after;  // Stream: close after this many events
  bool stop_server = false;               // stop once this answer is out
};

// One endpoint's switch, as POST /sim/switch sets it.
struct Switch {
  std::optional<int> times;
  std::chrono::milliseconds delay{0};
  std::optional<unsigned> status;
  std::string type = "sim_error";
  std::string message = "switched by kiv-sim";
  std::optional<std::string> body;
  std::string content_type = "application/json";
  std::optional<std::string> retry_after;
  Headers headers;
  std::string broken;  // "", "short-body", "close"
  bool invalid_credential = false;
  std::optional<std::size_t> events;
  std::chrono::milliseconds interval{0};
  std::optional<std::size_t> drop_after;
  bool echo = false;
};

// What the release folder serves wrong, as POST /sim/release sets it.
struct ReleaseSwitches {
  std::optional<std::string> version;           // VERSION's bytes instead of the version and a line feed
  bool other_key = false;                       // sign SHA256SUMS with a fresh key, not the release key
  std::optional<std::size_t> signature_length;  // cut or pad (zero bytes) the signature to this length
  std::optional<std::string> wrong_digest;      // list a wrong digest for this file
  std::optional<std::string> unlisted;          // leave this file out of SHA256SUMS
  bool malformed_line = false;                  // SHA256SUMS starts with a line that has a tab for its blank
  std::map<std::string, std::size_t> pad_to;    // serve the file padded to this many bytes
};

struct SimOptions {
  std::string pairing_code;  // empty: random
  std::optional<CredentialPlan> plan = CredentialPlan::Agent;
  bool adult = false;
  std::string status = "active";
  std::optional<std::filesystem::path> issuer_key_file;
  bool distinct_keys = false;
  std::int64_t clock_offset = 0;
  std::int64_t ts_window = 300;
  std::uint32_t daily_limit = 100;
  std::uint32_t device_limit = 5;
  std::string path_prefix;
  std::optional<std::filesystem::path> release_dir;
  // The release folder below the model API (/kiv/latest/...), served when a
  // signing key is given.
  std::optional<std::filesystem::path> release_key;  // Ed25519 private key (PEM)
  std::string release_version = "0.1.5";
  std::optional<std::filesystem::path> release_exe;  // served as the executable
  std::string release_name = "kiv-x86_64-unknown-linux-gnu";
  bool log = false;  // one line per request on standard error
};

struct Account {
  std::string id = "acct_sim";
  std::optional<std::string> plan;
  std::optional<CredentialPlan> credential_plan;
  std::string status;
  std::optional<std::int64_t> paid_until;
  std::optional<std::uint32_t> delete_after_days;
  std::uint32_t device_limit = 5;
  bool adult = false;
  bool beta = false;
};

struct Device {
  std::string id;
  std::string name;
  std::string kind;
  std::string public_key;  // unpadded base64url, 32 bytes
  bool removed = false;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body_sha256;
  std::size_t body_length = 0;
  std::int64_t received_ms = 0;  // system clock, milliseconds since 1970
};

class Sim {
 public:
  // Fails (with a message) when the issuer key file can't be read or written.
  static std::unique_ptr<Sim> create(const SimOptions& options, std::string& error);

  SimResponse handle(const SimRequest& request);
  const std::string& first_pairing_code() const { return first_code_; }

 private:
  explicit Sim(const SimOptions& options, std::unique_ptr<IssuerKeyring> keys);

  // The sim's clock: the system clock plus the offset, whole seconds.
  std::int64_t now() const;
  std::uint32_t period_number(CredentialPlan plan, std::uint32_t offset) const;
  std::string mint_code(std::optional<std::string> wanted);
  std::optional<Switch> take_switch(const std::string& path);
  SimResponse route(const SimRequest& request);

  SimResponse control(const SimRequest& request, std::string_view path);
  SimResponse relay(const SimRequest& request, std::string_view endpoint, const Switch* sw);
  SimResponse model_api(const SimRequest& request, std::string_view endpoint, const Switch* sw);
  SimResponse release_file(std::string_view name);
  SimResponse latest_release_file(std::string_view name);
  SimResponse set_release_switches(const SimRequest& request);
  bool load_release_executable(const std::filesystem::path& path, std::string& error);

  SimResponse pair(const SimRequest& request);
  SimResponse account_view();
  SimResponse issuer_keys();
  SimResponse credentials(const SimRequest& request, const Device& device);
  SimResponse remove_self(const Device& device);
  // The device that signed the request, or the refusal to send.
  std::optional<Device> check_signature(const SimRequest& request, SimResponse& refusal);
  std::string account_json() const;

  std::mutex mu_;
  SimOptions options_;
  std::unique_ptr<IssuerKeyring> keys_;
  Account account_;
  std::vector<Device> devices_;
  std::set<std::string> codes_;
  std::string first_code_;
  std::map<std::string, Switch> switches_;
  std::string release_signing_key_;  // the raw 32-byte Ed25519 private key; empty: no release folder
  std::shared_ptr<const std::string> release_exe_bytes_;  // read once at start
  std::string release_exe_digest_;
  ReleaseSwitches release_switches_;
  std::map<std::string, std::uint64_t> counts_;
  std::map<std::string, std::deque<RecordedRequest>> history_;  // per path, oldest first, bounded
  std::set<std::string> seen_signatures_;
  std::map<std::int64_t, std::uint32_t> issued_per_day_;
  std::uint64_t serial_ = 0;
};

// The raw private key of an Ed25519 PEM file; empty with a message on failure.
std::string read_release_signing_key(const std::filesystem::path& path, std::string& error);

// The plan by its JSON name ("day", "chat", "agent").
std::optional<CredentialPlan> plan_named(std::string_view name);

// An error body in the relay's shape.
std::string relay_error_body(std::string_view type, std::string_view message);
SimResponse json_response(unsigned status, std::string body);
// 200 with what the request held: method, target, headers, body digest and length.
SimResponse echo_response(const SimRequest& request);
