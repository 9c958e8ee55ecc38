// The relay half: pairing, signed device requests, account view, issuer
// keys, blind issuance and device removal.
#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <random>
#include <type_traits>

#include "proto/base64url.h"
#include "proto/digest.h"
#include "proto/signing.h"
#include "tools/kiv-sim/sim.h"

namespace json = boost::json;

namespace {

// Serves the simulated relay endpoints from Sim::relay. The issuer-key listing runs without taking
// mu_, pairing runs under mu_ without a device signature, and the account, credential and
// self-removal endpoints run only after check_signature accepts a KIV-Device authorization.
// check_signature parses the header, finds a registered device that isn't removed, and keeps the
// timestamp within ts_window of now(). It then verifies an Ed25519 signature over signing_text and
// records the id, timestamp and signature so that the same request is refused a second time.
// Pairing uses up a one-time code and adds a device with a random id. Issuance checks account
// status, plan, adult flag, period and a per-UTC-day limit before blind-signing.
SimResponse refuse(unsigned status, std::string_view type, std::string_view message) {
  return json_response(status, relay_error_body(type, message));
}

// Builds "dev_" followed by 12 lowercase hex digits from a per-thread generator seeded once. rng()
// % 16 is uniform, because 2^64 is a multiple of 16.
std::string random_device_id() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static_assert(std::is_trivially_destructible_v<decltype(rng)>);  // see scripts/check-layers
  constexpr std::string_view hex = "0123456789abcdef";
  std::string id = "dev_";
  for (int i = 0; i < 12; ++i) id.push_back(hex[rng() % 16]);
  return id;
}

struct Authorization {
  std::string id;
  std::uint64_t ts = 0;
  std::string sig;
};

// "KIV-Device id={id},ts={ts},sig={sig}", exactly in that form.
std::optional<Authorization> parse_authorization(std::string_view value) {
  constexpr std::string_view scheme = "KIV-Device id=";
  if (!value.starts_with(scheme)) return std::nullopt;
  value.remove_prefix(scheme.size());
  // The id is everything before the first ",ts=": "KIV-Device id=dev_1,ts=1700,sig=abc" gives the
  // id dev_1, the timestamp 1700 and the signature abc.
  const std::size_t ts_at = value.find(",ts=");
  if (ts_at == std::string_view::npos) return std::nullopt;
  Authorization a;
  a.id = std::string(value.substr(0, ts_at));
  value.remove_prefix(ts_at + 4);
  const std::size_t sig_at = value.find(",sig=");
  // sig_at == 0 would mean an empty timestamp.
  if (sig_at == std::string_view::npos || sig_at == 0) return std::nullopt;
  const std::string_view ts = value.substr(0, sig_at);
  // Leading zeros are refused, so "07" fails while "0" passes: only canonical decimal is accepted.
  if (ts.size() > 1 && ts.front() == '0') return std::nullopt;
  const auto [end, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), a.ts);
  if (ec != std::errc() || end != ts.data() + ts.size()) return std::nullopt;
  // The signature is the rest of the value, commas included.
  a.sig = std::string(value.substr(sig_at + 5));
  if (a.id.empty() || a.sig.empty()) return std::nullopt;
  return a;
}

}  // namespace

std::optional<Device> Sim::check_signature(const SimRequest& request, SimResponse& refusal) {
  const auto value = request.header("authorization");
  const auto auth = value ? parse_authorization(*value) : std::nullopt;
  if (!auth) {
    refusal = refuse(401, "unauthorized", "missing or malformed KIV-Device authorization");
    return std::nullopt;
  }
  const auto device = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == auth->id; });
  // A removed device is refused exactly like an unknown one.
  if (device == devices_.end() || device->removed) {
    refusal = refuse(401, "unknown_device", "this device is not registered");
    return std::nullopt;
  }
  const std::int64_t skew = static_cast<std::int64_t>(auth->ts) - now();
  // The window is inclusive: with a ts_window of 300, a skew of exactly 300 either way passes and
  // 301 fails.
  if (skew > options_.ts_window || -skew > options_.ts_window) {
    refusal = refuse(401, "clock_skew", "the request timestamp is too far from the relay's clock");
    return std::nullopt;
  }
  const auto sig = base64url_decode(auth->sig);
  const auto key = base64url_decode(device->public_key);
  // The signed text covers the method, path, query, timestamp and body bytes, so changing any of
  // them breaks verification.
  const std::string text = signing_text(request.method, request.path, request.query, auth->ts,
                                        as_bytes_view(std::string_view(request.body)));
  // A signature or stored key that doesn't decode is reported as a bad signature.
  if (!sig || !key || !ed25519_verify(*key, as_bytes_view(std::string_view(text)), *sig)) {
    refusal = refuse(401, "bad_signature", "the request signature does not verify");
    return std::nullopt;
  }
  // The replay entry is recorded only after the signature verifies, so a refused request leaves
  // nothing behind and can be sent again.
  if (!seen_signatures_.insert(auth->id + " " + std::to_string(auth->ts) + " " + auth->sig).second) {
    refusal = refuse(401, "replayed_request", "this request was already received");
    return std::nullopt;
  }
  // Returns a copy of the device, not a reference into devices_.
  return *device;
}

SimResponse Sim::relay(const SimRequest& request, std::string_view endpoint, const Switch* sw) {
  // A status switch answers every relay endpoint, including the key listing and pairing, before
  // any method or signature check.
  if (sw && sw->status) {
    SimResponse r = json_response(*sw->status, sw->body ? *sw->body : relay_error_body(sw->type, sw->message));
    if (sw->body) r.headers = {{"content-type", sw->content_type}};
    return r;
  }
  // Runs before taking mu_, because key() may wait for key generation; issuer_keys takes mu_
  // briefly itself for each period number.
  if (endpoint == "/v1/keys" && request.method == "GET") return issuer_keys();
  std::lock_guard lock(mu_);
  if (endpoint == "/v1/pair" && request.method == "POST") return pair(request);
  const bool known = (endpoint == "/v1/account" && request.method == "GET") ||
                     (endpoint == "/v1/credentials" && request.method == "POST") ||
                     (endpoint == "/v1/devices/self" && request.method == "DELETE");
  // An unknown endpoint and a known endpoint with the wrong method both get 405.
  if (!known) return refuse(405, "method_not_allowed", "method not allowed");
  SimResponse refusal;
  // Runs under mu_ because it reads devices_ and inserts into seen_signatures_.
  const auto device = check_signature(request, refusal);
  if (!device) return refusal;
  if (endpoint == "/v1/account") return account_view();
  if (endpoint == "/v1/credentials") return credentials(request, *device);
  return remove_self(*device);
}

SimResponse Sim::pair(const SimRequest& request) {
  boost::system::error_code ec;
  const json::value body = json::parse(request.body, ec);
  const json::object* o = !ec && body.is_object() ? &body.as_object() : nullptr;
  const json::value* code = o ? o->if_contains("code") : nullptr;
  const json::value* device = o ? o->if_contains("device") : nullptr;
  // The checks come in a fixed order: body shape (400), then the code (404), then the device limit
  // (403). The code is only erased once all of them pass, so a refused pairing leaves it usable.
  if (!code || !code->is_string() || !device || !device->is_object()) {
    return refuse(400, "invalid_body", "the pairing request needs code and device");
  }
  const json::object& d = device->as_object();
  const json::value* public_key = d.if_contains("public_key");
  const json::value* name = d.if_contains("name");
  const json::value* kind = d.if_contains("kind");
  if (!public_key || !public_key->is_string() || !name || !name->is_string() || !kind || !kind->is_string() ||
      (kind->as_string() != "tool" && kind->as_string() != "browser")) {
    return refuse(400, "invalid_body", "the device needs public_key, name and kind");
  }
  const auto key = base64url_decode(public_key->as_string());
  // The key must decode to 32 bytes, the size of an Ed25519 public key. It is stored as the text
  // sent and decoded again on each check.
  if (!key || key->size() != 32) return refuse(400, "invalid_body", "public_key is not 32 bytes of base64url");
  const std::string code_text(code->as_string());
  if (!codes_.count(code_text)) return refuse(404, "invalid_pairing_code", "that pairing code is unknown or used");
  // Removed devices don't count, so with a limit of 2, one removed and one active device still
  // leave room.
  const auto used = std::count_if(devices_.begin(), devices_.end(), [](const Device& dev) { return !dev.removed; });
  if (static_cast<std::uint32_t>(used) >= account_.device_limit) {
    return refuse(403, "device_limit", "this account has no room for another device");
  }
  codes_.erase(code_text);
  Device dev{random_device_id(), std::string(name->as_string()), std::string(kind->as_string()),
             std::string(public_key->as_string()), false};
  devices_.push_back(dev);
  return json_response(200, json::serialize(json::object{{"account_id", account_.id}, {"device_id", dev.id}}));
}

SimResponse Sim::account_view() { return json_response(200, account_json()); }

// Lists 3 plans times 2 adult flags times 2 periods (current and next), 12 entries in all; when
// distinct keys are off, several entries may share one key. If any key couldn't be made, the whole
// answer is a 500.
SimResponse Sim::issuer_keys() {
  json::array keys;
  for (std::uint8_t index = 0; index < 3; ++index) {
    const CredentialPlan plan = *credential_plan_from_index(index);
    for (const bool adult : {false, true}) {
      const IssuerKey* key = keys_->key(plan, adult);
      if (!key) return refuse(500, "internal", "the issuer key could not be made");
      for (std::uint32_t offset : {0u, 1u}) {
        keys.push_back(json::object{{"plan", credential_plan_json_name(plan)},
                                    {"day",
                                     [&] {
                                       std::lock_guard lock(mu_);
                                       return period_number(plan, offset);
                                     }()},
                                    {"period", plan == CredentialPlan::Day ? "hour" : "day"},
                                    {"spki", key->spki_text()},
                                    {"n", key->n_text()},
                                    {"e", key->e_text()},
                                    {"adult", adult}});
      }
    }
  }
  return json_response(200, json::serialize(json::object{{"keys", std::move(keys)}}));
}

SimResponse Sim::credentials(const SimRequest& request, const Device&) {
  // Account status and plan are checked before the body is even parsed.
  if (account_.status == "banned") return refuse(403, "banned", "this account is suspended");
  if (!account_.credential_plan) return refuse(402, "payment_required", "this account has no active plan");
  boost::system::error_code ec;
  const json::value body = json::parse(request.body, ec);
  const json::object* o = !ec && body.is_object() ? &body.as_object() : nullptr;
  const json::value* plan_v = o ? o->if_contains("plan") : nullptr;
  const json::value* adult_v = o ? o->if_contains("adult") : nullptr;
  const json::value* day_v = o ? o->if_contains("day") : nullptr;
  const json::value* blind_v = o ? o->if_contains("blind_message") : nullptr;
  std::optional<CredentialPlan> plan;
  if (plan_v && plan_v->is_string()) plan = plan_named(plan_v->as_string());
  // The day must be a non-negative integer that fits in 32 bits, whichever integer type the parser
  // gave it; -1, 4294967296 and 1.5 are refused.
  const bool day_ok = day_v && ((day_v->is_uint64() && day_v->as_uint64() <= UINT32_MAX) ||
                                (day_v->is_int64() && day_v->as_int64() >= 0 && day_v->as_int64() <= UINT32_MAX));
  if (!plan || !day_ok || !blind_v || !blind_v->is_string() || (adult_v && !adult_v->is_bool())) {
    return refuse(400, "invalid_body", "the credential request needs plan, day and blind_message");
  }
  // A missing adult flag means false; a flag that is present but not a bool was already refused
  // above.
  const bool adult = adult_v && adult_v->as_bool();
  const auto day = static_cast<std::uint32_t>(day_v->is_uint64() ? day_v->as_uint64() : day_v->as_int64());
  if (*plan != *account_.credential_plan || adult != account_.adult) {
    return refuse(403, "plan_mismatch", "the request's plan or adult flag is not this account's");
  }
  const std::uint32_t current = period_number(*plan, 0);
  // Only the current or the next period is accepted: with a current period of 100, 100 and 101
  // pass, while 99 and 102 get 400.
  if (day != current && day != current + 1) {
    return refuse(
        400, "wrong_day",
        "period " + std::to_string(day) + " is neither the current (" + std::to_string(current) + ") nor the next one");
  }
  // The limit counts per UTC day, whatever the plan's period. With now() at 90000, utc_day is 1
  // and retry-after is 172800 - 90000 = 82800 seconds.
  const std::int64_t utc_day = now() / 86400;
  std::uint32_t& issued = issued_per_day_[utc_day];
  if (issued >= options_.daily_limit) {
    SimResponse r = refuse(429, "issuance_limit", "the daily credential limit is reached");
    r.headers.emplace_back("retry-after", std::to_string((utc_day + 1) * 86400 - now()));
    return r;
  }
  const IssuerKey* key = keys_->key(*plan, adult);
  const auto blinded = base64url_decode(blind_v->as_string());
  const auto signature = key && blinded ? key->blind_sign(*blinded) : std::nullopt;
  if (!signature) return refuse(400, "invalid_body", "blind_message is not a blinded message for this key");
  // The count only rises once a signature is made, so a refused blind message uses none of the
  // daily limit.
  ++issued;
  return json_response(200, json::serialize(json::object{{"blind_signature", base64url_encode(*signature)}}));
}

// Marks the device as removed instead of erasing it, so its later requests get unknown_device; the
// answer is a bare 204.
SimResponse Sim::remove_self(const Device& device) {
  for (Device& d : devices_) {
    if (d.id == device.id) d.removed = true;
  }
  SimResponse r;
  r.status = 204;
  return r;
}
