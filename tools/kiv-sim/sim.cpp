// The sim's routing, switches, counts and control paths.
#include "tools/kiv-sim/sim.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <type_traits>

#include "platform/paths.h"
#include "proto/base64url.h"
#include "proto/digest.h"

namespace json = boost::json;

namespace {

// 32 characters: ten digits and the capital letters without I, L, O and U.
constexpr std::string_view kPairingAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Exactly 8 characters, each from the alphabet; lowercase fails, e.g. "abcd1234".
bool is_pairing_code(std::string_view code) {
  return code.size() == 8 && std::all_of(code.begin(), code.end(),
                                         [](char c) { return kPairingAlphabet.find(c) != std::string_view::npos; });
}

// 32 divides 2^64, so rng() % 32 gives each character the same chance; the engine is per thread
// and seeded once, so no lock is needed.
std::string random_code() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static_assert(std::is_trivially_destructible_v<decltype(rng)>);  // see scripts/check-layers
  std::string code;
  for (int i = 0; i < 8; ++i) code.push_back(kPairingAlphabet[rng() % kPairingAlphabet.size()]);
  return code;
}

// Per-path cap on recorded requests; the 201st drops the oldest.
constexpr std::size_t kHistoryLimit = 200;

// Each header becomes a [name, value] array, keeping order and repeats.
json::array headers_json(const Headers& headers) {
  json::array out;
  for (const auto& [name, value] : headers) out.push_back(json::array{json::string(name), json::string(value)});
  return out;
}

// An empty body counts as {} so control calls without one work; JSON that isn't an object, or
// doesn't parse, gives nothing.
std::optional<json::object> body_object(const SimRequest& request) {
  if (request.body.empty()) return json::object{};
  boost::system::error_code ec;
  json::value v = json::parse(request.body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// Takes int64 and uint64 values up to INT64_MAX; doubles, strings and larger numbers give nothing,
// as if the key were absent.
std::optional<std::int64_t> int_field(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->as_uint64());
  }
  return std::nullopt;
}

std::optional<std::string> string_field(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

SimResponse control_error(unsigned status, std::string message) {
  return json_response(status, json::serialize(json::object{{"error", message}}));
}

// Builds a Switch from the fields present; absent fields keep their defaults and most wrongly
// typed ones are skipped, but bad body_base64, headers or broken reject the whole switch with a
// message.
std::optional<Switch> parse_switch(const json::object& o, std::string& error) {
  Switch sw;
  if (auto v = int_field(o, "times")) sw.times = static_cast<int>(*v);
  if (auto v = int_field(o, "delay_ms")) sw.delay = std::chrono::milliseconds(*v);
  if (auto v = int_field(o, "status")) sw.status = static_cast<unsigned>(*v);
  if (auto v = string_field(o, "type")) sw.type = *v;
  if (auto v = string_field(o, "message")) sw.message = *v;
  if (auto v = string_field(o, "body")) sw.body = *v;
  // Read after `body`, so it wins when both are given.
  if (auto v = string_field(o, "body_base64")) {
    const auto bytes = base64_decode(*v);
    if (!bytes) {
      error = "body_base64 is not standard base64";
      return std::nullopt;
    }
    sw.body = std::string(bytes->begin(), bytes->end());
  }
  if (auto v = string_field(o, "content_type")) sw.content_type = *v;
  if (auto v = string_field(o, "retry_after")) sw.retry_after = *v;
  if (const json::value* h = o.if_contains("headers")) {
    if (!h->is_array()) {
      error = "headers must be [[name, value], ...]";
      return std::nullopt;
    }
    for (const json::value& pair : h->as_array()) {
      if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string() ||
          !pair.as_array()[1].is_string()) {
        error = "headers must be [[name, value], ...]";
        return std::nullopt;
      }
      sw.headers.emplace_back(std::string(pair.as_array()[0].as_string()), std::string(pair.as_array()[1].as_string()));
    }
  }
  // An empty string is accepted and matches neither mode route checks.
  if (auto v = string_field(o, "broken")) {
    if (*v != "short-body" && *v != "close" && !v->empty()) {
      error = "broken must be \"short-body\" or \"close\"";
      return std::nullopt;
    }
    sw.broken = *v;
  }
  if (const json::value* v = o.if_contains("invalid_credential"); v && v->is_bool())
    sw.invalid_credential = v->as_bool();
  // Negative counts clamp to 0.
  if (auto v = int_field(o, "events")) sw.events = static_cast<std::size_t>(std::max<std::int64_t>(0, *v));
  if (auto v = int_field(o, "interval_ms")) sw.interval = std::chrono::milliseconds(*v);
  if (auto v = int_field(o, "drop_after")) sw.drop_after = static_cast<std::size_t>(std::max<std::int64_t>(0, *v));
  if (const json::value* v = o.if_contains("echo"); v && v->is_bool()) sw.echo = v->as_bool();
  return sw;
}

}  // namespace

// Tries plan indices 0 to 2 and returns the one whose JSON name matches; an unknown name gives
// nothing.
std::optional<CredentialPlan> plan_named(std::string_view name) {
  for (std::uint8_t i = 0; i < 3; ++i) {
    const auto plan = credential_plan_from_index(i);
    if (plan && credential_plan_json_name(*plan) == name) return plan;
  }
  return std::nullopt;
}

// First exact match; requests from the server carry lowercased names, so callers pass lowercase.
std::optional<std::string> SimRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// {"error":{"type":..., "message":...}}, the error shape used by relay and release answers.
std::string relay_error_body(std::string_view type, std::string_view message) {
  return json::serialize(json::object{{"error", json::object{{"type", type}, {"message", message}}}});
}

SimResponse json_response(unsigned status, std::string body) {
  SimResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

// Keyring, then the optional release key, then the executable; the first step to fail leaves its
// message in `error` and the result is null.
std::unique_ptr<Sim> Sim::create(const SimOptions& options, std::string& error) {
  auto keys = IssuerKeyring::create(options.issuer_key_file, options.distinct_keys, error);
  if (!keys) return nullptr;
  std::string release_key;
  if (options.release_key) {
    release_key = read_release_signing_key(*options.release_key, error);
    if (release_key.empty()) return nullptr;
  }
  std::unique_ptr<Sim> sim(new Sim(options, std::move(keys)));
  // Set after construction; a non-empty key is what enables the /kiv/latest/ folder in route.
  sim->release_signing_key_ = std::move(release_key);
  if (options.release_exe && !sim->load_release_executable(*options.release_exe, error)) return nullptr;
  return sim;
}

Sim::Sim(const SimOptions& options, std::unique_ptr<IssuerKeyring> keys) : options_(options), keys_(std::move(keys)) {
  account_.credential_plan = options.plan;
  if (options.plan) {
    const std::string_view name = credential_plan_json_name(*options.plan);
    // The display plan capitalises the JSON name's first letter, e.g. chat becomes Chat.
    account_.plan = std::string(1, static_cast<char>(name[0] - 'a' + 'A')) + std::string(name.substr(1));
  }
  account_.status = options.status;
  account_.adult = options.adult;
  account_.device_limit = options.device_limit;
  // A configured code is used as given; otherwise a random one is minted.
  first_code_ = mint_code(options.pairing_code.empty() ? std::nullopt : std::optional(options.pairing_code));
}

// Unix seconds plus clock_offset, which options or POST /sim/clock set, so tests can move the
// sim's clock.
std::int64_t Sim::now() const {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<std::int64_t>(secs) + options_.clock_offset;
}

// Floor-divides now() by the period (3600 for Day, 86400 otherwise), then adds `offset`. The
// correction rounds negative times down: t = -1 with 3600 gives 0 from division, then -1.
std::uint32_t Sim::period_number(CredentialPlan plan, std::uint32_t offset) const {
  const std::int64_t length = plan == CredentialPlan::Day ? 3600 : 86400;
  const std::int64_t t = now();
  const std::int64_t q = t / length - ((t % length != 0 && t < 0) ? 1 : 0);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(q)) + offset;
}

// A wanted code is inserted even if already present; random codes are redrawn until unused.
std::string Sim::mint_code(std::optional<std::string> wanted) {
  std::string code = wanted ? *wanted : random_code();
  while (!wanted && codes_.count(code)) code = random_code();
  codes_.insert(code);
  return code;
}

// Caller holds mu_. Returns a copy; `times` counts down and the switch is erased on reaching 0,
// e.g. times 2 serves two requests. Without `times` it stays until replaced or reset; 0 or less
// still serves once.
std::optional<Switch> Sim::take_switch(const std::string& path) {
  const auto it = switches_.find(path);
  if (it == switches_.end()) return std::nullopt;
  Switch sw = it->second;
  if (it->second.times && --*it->second.times <= 0) switches_.erase(it);
  return sw;
}

namespace {
// Compared after any path prefix has been removed.
bool is_relay_endpoint(std::string_view e) {
  return e == "/v1/pair" || e == "/v1/account" || e == "/v1/keys" || e == "/v1/credentials" || e == "/v1/devices/self";
}
constexpr std::string_view kReleaseFolder = "/kiv/latest/";
bool is_model_endpoint(std::string_view e) {
  return e == "/v1/messages" || e == "/v1/chat/completions" || e == "/v1/responses";
}
}  // namespace

// Close answers log status 0 because no status line is sent.
SimResponse Sim::handle(const SimRequest& request) {
  SimResponse r = route(request);
  if (options_.log) {
    std::fprintf(stderr, "kiv-sim: %s %s -> %u\n", request.method.c_str(), request.target.c_str(),
                 r.mode == SimResponse::Mode::Close ? 0u : r.status);
  }
  return r;
}

SimResponse Sim::route(const SimRequest& request) {
  // Checked before the general /sim/ branch since it parses its own body.
  if (request.path == "/sim/release" && request.method == "POST") return set_release_switches(request);
  // Control paths are neither counted, recorded nor subject to switches.
  if (request.path.starts_with("/sim/")) return control(request, request.path);

  std::optional<Switch> sw;
  {
    std::lock_guard lock(mu_);
    // Counts and history are keyed by the full path, prefix included and query excluded; the body
    // is kept only as its SHA-256 and length.
    ++counts_[request.path];
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    RecordedRequest rec{request.method,      request.target,
                        request.headers,     hex_lower(sha256(std::string_view(request.body))),
                        request.body.size(), static_cast<std::int64_t>(ms)};
    auto& history = history_[request.path];
    history.push_back(std::move(rec));
    if (history.size() > kHistoryLimit) history.pop_front();
    // Taken under the same lock as the count, so concurrent requests each use up one turn.
    sw = take_switch(request.path);
  }
  // The delay is slept outside the lock so other requests proceed, and it applies before a close
  // too.
  if (sw && sw->delay.count() > 0) std::this_thread::sleep_for(sw->delay);
  if (sw && sw->broken == "close") {
    SimResponse r;
    r.mode = SimResponse::Mode::Close;
    return r;
  }

  // With path_prefix "/api", "/api/v1/pair" becomes "/v1/pair"; a path without the prefix skips
  // the relay, model and /kiv/latest/ branches.
  std::string_view endpoint = request.path;
  bool routed = true;
  if (!options_.path_prefix.empty()) {
    routed = endpoint.starts_with(options_.path_prefix);
    if (routed) endpoint.remove_prefix(options_.path_prefix.size());
  }
  SimResponse r;
  const Switch* active = sw ? &*sw : nullptr;
  if (routed && is_relay_endpoint(endpoint)) {
    r = relay(request, endpoint, active);
  } else if (routed && is_model_endpoint(endpoint)) {
    r = model_api(request, endpoint, active);
  } else if (routed && !release_signing_key_.empty() && endpoint.starts_with(kReleaseFolder) &&
             request.method == "GET" && !(active && (active->status || active->body))) {
    r = latest_release_file(endpoint.substr(kReleaseFolder.size()));
  } else if (options_.release_dir && request.path.starts_with("/releases/") && request.method == "GET") {
    r = release_file(std::string_view(request.path).substr(std::string_view("/releases/").size()));
  } else if (active && active->status) {
    // A raw body is sent under the switch's content type; without one, type and message build the
    // relay error body as JSON.
    r = json_response(*active->status, active->body ? *active->body : relay_error_body(active->type, active->message));
    if (active->body) r.headers = {{"content-type", active->content_type}};
  } else if (active && active->body) {
    // A body without a status keeps SimResponse's default status.
    r.headers = {{"content-type", active->content_type}};
    r.body = *active->body;
  } else if (active && active->echo) {
    r = echo_response(request);
  } else {
    r = json_response(404, relay_error_body("not_found", "no such endpoint: " + request.path));
  }
  // Switch headers and retry-after are appended to any answer, relay and model ones included;
  // short-body turns only whole answers into short ones, not streams or closes.
  if (active) {
    for (const auto& h : active->headers) r.headers.push_back(h);
    if (active->retry_after) r.headers.emplace_back("retry-after", *active->retry_after);
    if (active->broken == "short-body" && r.mode == SimResponse::Mode::Whole) r.mode = SimResponse::Mode::ShortBody;
  }
  return r;
}

// Accepts only non-empty relative names without "." or ".." parts: "a/../b" and "/x" both get 404.
SimResponse Sim::release_file(std::string_view name) {
  // No root of its own (on Windows neither "/x" nor "C:x"), nothing that climbs out.
  const std::filesystem::path rel = path_from_utf8(name);
  const bool safe = !name.empty() && !rel.has_root_path() &&
                    std::none_of(rel.begin(), rel.end(), [](const auto& part) { return part == ".." || part == "."; });
  std::ifstream in;
  if (safe) in.open(*options_.release_dir / rel, std::ios::binary);
  if (!safe || !in) return json_response(404, relay_error_body("not_found", "no such release file"));
  std::stringstream bytes;
  bytes << in.rdbuf();
  SimResponse r;
  r.headers.emplace_back("content-type", "application/octet-stream");
  r.body = bytes.str();
  return r;
}

// The body is parsed first, so a body that isn't an object fails every control path, GETs
// included; mu_ is held for all the rest.
SimResponse Sim::control(const SimRequest& request, std::string_view path) {
  const auto body = body_object(request);
  if (!body) return control_error(400, "the body is not a JSON object");
  std::lock_guard lock(mu_);
  if (path == "/sim/health") return json_response(200, R"({"ok":true})");
  if (path == "/sim/pairing-codes" && request.method == "POST") {
    std::optional<std::string> wanted = string_field(*body, "code");
    // A code that isn't in the pairing format is refused; no code mints a random one.
    if (wanted && !is_pairing_code(*wanted)) return control_error(400, "not a pairing code: " + *wanted);
    return json_response(200, json::serialize(json::object{{"code", mint_code(wanted)}}));
  }
  if (path == "/sim/state") {
    json::array devices;
    for (const Device& d : devices_) {
      devices.push_back(json::object{
          {"id", d.id}, {"name", d.name}, {"kind", d.kind}, {"public_key", d.public_key}, {"removed", d.removed}});
    }
    json::array codes;
    for (const auto& c : codes_) codes.push_back(json::string(c));
    // Today is the day number now() / 86400 on the sim's clock.
    const auto issued = issued_per_day_.find(now() / 86400);
    return json_response(200, json::serialize(json::object{
                                  {"account", json::parse(account_json())},
                                  {"devices", std::move(devices)},
                                  {"codes", std::move(codes)},
                                  {"issued_today", issued == issued_per_day_.end() ? 0 : issued->second},
                                  {"now", now()},
                              }));
  }
  if (path == "/sim/account" && request.method == "POST") {
    const json::object& o = *body;
    // null clears the plan, a string sets it, any other type is ignored.
    if (const json::value* v = o.if_contains("plan")) {
      if (v->is_null())
        account_.plan.reset();
      else if (v->is_string())
        account_.plan = std::string(v->as_string());
    }
    if (const json::value* v = o.if_contains("credential_plan")) {
      if (v->is_null()) {
        account_.credential_plan.reset();
      } else if (auto plan = v->is_string() ? plan_named(v->as_string()) : std::nullopt) {
        account_.credential_plan = plan;
      } else {
        return control_error(400, "credential_plan must be day, chat, agent or null");
      }
    }
    if (auto v = string_field(o, "status")) account_.status = *v;
    if (const json::value* v = o.if_contains("adult"); v && v->is_bool()) account_.adult = v->as_bool();
    if (const json::value* v = o.if_contains("beta"); v && v->is_bool()) account_.beta = v->as_bool();
    if (const json::value* v = o.if_contains("paid_until")) {
      // null clears; a value int_field can't read clears as well.
      account_.paid_until = v->is_null() ? std::nullopt : int_field(o, "paid_until");
    }
    if (const json::value* v = o.if_contains("delete_after_days")) {
      const auto n = int_field(o, "delete_after_days");
      // null or a non-integer clears the deletion delay.
      account_.delete_after_days = v->is_null() || !n ? std::nullopt : std::optional(static_cast<std::uint32_t>(*n));
    }
    return json_response(200, account_json());
  }
  if (path == "/sim/devices/remove" && request.method == "POST") {
    const auto id = string_field(*body, "id");
    int removed = 0;
    for (Device& d : devices_) {
      // With an id only that device is marked; without one every device is. `removed` counts only
      // newly marked ones, so a repeat gives 0.
      if (!id || d.id == *id) {
        removed += d.removed ? 0 : 1;
        d.removed = true;
      }
    }
    return json_response(200, json::serialize(json::object{{"removed", removed}}));
  }
  if (path == "/sim/switch" && request.method == "POST") {
    const auto target = string_field(*body, "path");
    // The path must start with "/"; a new switch replaces any earlier one on the same path.
    if (!target || !target->starts_with("/")) return control_error(400, "a switch needs the endpoint's \"path\"");
    std::string error;
    auto sw = parse_switch(*body, error);
    if (!sw) return control_error(400, error);
    switches_[*target] = std::move(*sw);
    return json_response(200, R"({"ok":true})");
  }
  if (path == "/sim/reset" && request.method == "POST") {
    // Switches and release switches are cleared; counts, history, account and devices stay.
    switches_.clear();
    release_switches_ = ReleaseSwitches{};
    return json_response(200, R"({"ok":true})");
  }
  if (path == "/sim/counts") {
    json::object counts;
    for (const auto& [p, n] : counts_) counts[p] = n;
    return json_response(200, json::serialize(counts));
  }
  if (path == "/sim/reset-counts" && request.method == "POST") {
    counts_.clear();
    history_.clear();
    return json_response(200, R"({"ok":true})");
  }
  if (path == "/sim/last-request" || path == "/sim/requests") {
    std::string wanted;
    if (request.query) {
      std::string_view q = *request.query;
      const std::size_t at = q.find("path=");
      // The value runs raw up to the next '&' or the end: "path=/v1/pair&x=1" gives "/v1/pair"; no
      // path leaves it empty, which matches no history.
      if (at != std::string_view::npos) wanted = std::string(q.substr(at + 5, q.find('&', at) - (at + 5)));
    }
    const auto it = history_.find(wanted);
    const auto as_json = [](const RecordedRequest& r) {
      return json::object{
          {"method", r.method},           {"target", r.target},           {"headers", headers_json(r.headers)},
          {"body_sha256", r.body_sha256}, {"body_length", r.body_length}, {"received_ms", r.received_ms}};
    };
    // All recorded requests, oldest first, or an empty array for an unknown path; last-request
    // answers 404 instead.
    if (path == "/sim/requests") {
      json::array all;
      if (it != history_.end()) {
        for (const RecordedRequest& r : it->second) all.push_back(as_json(r));
      }
      return json_response(200, json::serialize(all));
    }
    if (it == history_.end() || it->second.empty()) return control_error(404, "no request on " + wanted);
    return json_response(200, json::serialize(as_json(it->second.back())));
  }
  if (path == "/sim/clock" && request.method == "POST") {
    // The offset replaces the previous one rather than adding to it; the reply shows the new
    // now().
    if (auto v = int_field(*body, "offset")) options_.clock_offset = *v;
    return json_response(200, json::serialize(json::object{{"now", now()}}));
  }
  if (path == "/sim/limits" && request.method == "POST") {
    // Each limit is set only when given; omitted ones stay.
    if (auto v = int_field(*body, "daily_issuance")) options_.daily_limit = static_cast<std::uint32_t>(*v);
    if (auto v = int_field(*body, "device_limit")) account_.device_limit = static_cast<std::uint32_t>(*v);
    if (auto v = int_field(*body, "ts_window")) options_.ts_window = *v;
    return json_response(200, R"({"ok":true})");
  }
  if (path == "/sim/shutdown" && request.method == "POST") {
    SimResponse r = json_response(200, R"({"ok":true})");
    // serve writes this answer, then closes the connection and requests the stop.
    r.stop_server = true;
    return r;
  }
  return control_error(404, "no such control path: " + std::string(path));
}

std::string Sim::account_json() const {
  std::uint32_t used = 0;
  // Removed devices don't count towards devices_used.
  for (const Device& d : devices_) used += d.removed ? 0 : 1;
  json::object o;
  o["account_id"] = account_.id;
  o["plan"] = account_.plan ? json::value(*account_.plan) : json::value(nullptr);
  o["credential_plan"] = account_.credential_plan ? json::value(credential_plan_json_name(*account_.credential_plan))
                                                  : json::value(nullptr);
  o["status"] = account_.status;
  o["paid_until"] = account_.paid_until ? json::value(*account_.paid_until) : json::value(nullptr);
  o["delete_after_days"] = account_.delete_after_days ? json::value(*account_.delete_after_days) : json::value(nullptr);
  o["devices_used"] = used;
  o["device_limit"] = account_.device_limit;
  o["adult"] = account_.adult;
  o["beta"] = account_.beta;
  return json::serialize(o);
}
