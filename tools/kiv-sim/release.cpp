// The release folder below the model API: VERSION, SHA256SUMS, its Ed25519
// signature and the executable, built afresh for every request from the
// options and the release switches.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <boost/json.hpp>
#include <fstream>

#include "platform/files.h"
#include "proto/digest.h"
#include "text.h"
#include "tools/kiv-sim/sim.h"

namespace json = boost::json;

namespace {

// The Ed25519 signature of `message` with a raw 32-byte private key; empty on failure.
std::string sign_ed25519(const std::string& private_key, std::string_view message) {
  // OpenSSL accepts a raw Ed25519 private key only at 32 bytes, so a key of any other length
  // yields null here and an empty signature.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(private_key.data()), private_key.size());
  if (!key) return {};
  // An Ed25519 signature is always 64 bytes, so the buffer is sized up front and `length` passes
  // its capacity in.
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, so the digest type is null and EVP_DigestSign signs the
  // whole message in one call rather than through update steps.
  const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Both frees run on every path once the key exists; EVP_MD_CTX_free does nothing with null, so a
  // failed context allocation needs no branch of its own.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok ? signature : std::string();
}

// Opening at the end (`ate`) makes tellg the file size; the string is allocated to that size, the
// stream rewound and filled in one read. Nothing when the file can't be opened or the read comes
// up short.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
  return bytes;
}

// Grows `bytes` to the size pad_to names for this file, filling with `filler`; a size at or below
// the current length leaves it as is, so padding never truncates. Example: pad_to {"VERSION": 10}
// turns the 6-byte "1.2.3\n" into 10 bytes with four more '\n'.
void pad(std::string& bytes, const ReleaseSwitches& switches, const std::string& name, char filler) {
  const auto it = switches.pad_to.find(name);
  if (it != switches.pad_to.end() && bytes.size() < it->second) bytes.resize(it->second, filler);
}

// A key that is absent or not a string gives nothing, so a switch sent with the wrong type is
// ignored rather than rejected.
std::optional<std::string> optional_text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

// Parses any PEM private key, then takes its raw form; an empty result means failure and leaves
// the reason in `error`, which Sim::create checks by emptiness.
std::string read_release_signing_key(const std::filesystem::path& path, std::string& error) {
  Result<std::optional<std::string>> read = read_file_if_exists(path);
  // A missing file and an unreadable one give the same message.
  if (!read || !*read) {
    error = "couldn't read the release key " + path_text(path);
    return {};
  }
  std::string& pem = **read;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = in ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(in);
  // The PEM text is wiped as soon as it is parsed, before anything else can fail, so the key
  // doesn't stay behind in freed memory.
  OPENSSL_cleanse(pem.data(), pem.size());
  std::string raw(32, '\0');
  std::size_t length = raw.size();
  // A key of another type either refuses raw extraction or reports a length other than 32; both
  // end in the same error.
  const bool ok = key &&
                  EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length) == 1 &&
                  length == 32;
  EVP_PKEY_free(key);
  if (!ok) {
    error = path_text(path) + " isn't an Ed25519 private key";
    return {};
  }
  return raw;
}

bool Sim::load_release_executable(const std::filesystem::path& path, std::string& error) {
  std::optional<std::string> bytes = read_whole(path);
  if (!bytes) {
    error = "couldn't read the release executable " + path_text(path);
    return false;
  }
  // The digest is computed once here, so each request reuses it unless padding changes the bytes.
  release_exe_digest_ = hex_lower(sha256(*bytes));
  release_exe_bytes_ = std::make_shared<const std::string>(std::move(*bytes));
  return true;
}

// Copies the switches, options and key under mu_, then builds all four files outside the lock for
// every request, so VERSION, SHA256SUMS and the signature always agree with one set of switches;
// only the file named is returned.
SimResponse Sim::latest_release_file(std::string_view name) {
  ReleaseSwitches switches;
  SimOptions options;
  std::string signing_key;
  {
    std::lock_guard lock(mu_);
    switches = release_switches_;
    options = options_;
    signing_key = release_signing_key_;
  }
  // A `version` switch replaces the whole text; otherwise release_version gets a newline, e.g.
  // "1.4.0" becomes "1.4.0\n".
  std::string version = switches.version.value_or(options.release_version + "\n");
  pad(version, switches, "VERSION", '\n');
  // The executable as served, and its digest; copied only when padded.
  std::shared_ptr<const std::string> executable = release_exe_bytes_;
  std::string executable_digest = release_exe_digest_;
  // Only a pad_to entry for the executable's name forces a copy, and its digest is recomputed so
  // SHA256SUMS matches the bytes served.
  if (executable && switches.pad_to.count(options.release_name)) {
    std::string padded = *executable;
    pad(padded, switches, options.release_name, '\0');
    executable_digest = hex_lower(sha256(padded));
    executable = std::make_shared<const std::string>(std::move(padded));
  }

  std::string sums;
  // The extra first line uses a tab where the lines below use two spaces.
  if (switches.malformed_line) sums += hex_lower(sha256(version)) + "\tVERSION\n";
  // Adds one "digest  name" line per file; `unlisted` leaves that file out and `wrong_digest`
  // lists the hash of `wrong` instead, e.g. sha256("not 1.4.0\n") for VERSION.
  const auto list = [&](const std::string& file, const std::string& digest, std::string_view wrong) {
    if (switches.unlisted == file) return;
    sums += (switches.wrong_digest == file ? hex_lower(sha256(wrong)) : digest) + "  " + file + "\n";
  };
  list("VERSION", hex_lower(sha256(version)), "not " + version);
  // With no executable loaded, SHA256SUMS lists VERSION alone and the executable's name is a 404.
  if (executable) list(options.release_name, executable_digest, "not the executable");
  // SHA256SUMS is padded before signing, so the signature covers the padded text.
  pad(sums, switches, "SHA256SUMS", '\n');

  // A fresh random key for each request gives a well-formed signature that doesn't match the
  // configured key.
  if (switches.other_key) {
    signing_key.assign(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(signing_key.data()), 32);
  }
  std::string signature = sign_ed25519(signing_key, sums);
  // `signature_length` truncates or zero-extends the 64 bytes; pad runs afterwards and can only
  // grow the result.
  if (switches.signature_length) signature.resize(*switches.signature_length, '\0');
  pad(signature, switches, "SHA256SUMS.sig", '\0');

  SimResponse r;
  r.headers.emplace_back("content-type", "application/octet-stream");
  if (name == "VERSION") {
    // The two text files replace the octet-stream default set above.
    r.headers = {{"content-type", "text/plain"}};
    r.body = std::move(version);
  } else if (name == "SHA256SUMS") {
    r.headers = {{"content-type", "text/plain"}};
    r.body = std::move(sums);
  } else if (name == "SHA256SUMS.sig") {
    r.body = std::move(signature);
  } else if (executable && name == options.release_name) {
    r.body = *executable;
  } else {
    return json_response(404, relay_error_body("not_found", "no such release file"));
  }
  return r;
}

SimResponse Sim::set_release_switches(const SimRequest& request) {
  boost::system::error_code ec;
  const json::value body = request.body.empty() ? json::value(json::object{}) : json::parse(request.body, ec);
  if (ec || !body.is_object()) return json_response(400, R"({"error":"the body is not a JSON object"})");
  const json::object& o = body.as_object();
  ReleaseSwitches switches;
  switches.version = optional_text(o, "version");
  if (const json::value* v = o.if_contains("other_key"); v && v->is_bool()) switches.other_key = v->as_bool();
  if (const json::value* v = o.if_contains("signature_length"); v && v->is_int64() && v->as_int64() >= 0) {
    switches.signature_length = static_cast<std::size_t>(v->as_int64());
  }
  switches.wrong_digest = optional_text(o, "wrong_digest");
  switches.unlisted = optional_text(o, "unlisted");
  if (const json::value* v = o.if_contains("malformed_line"); v && v->is_bool()) switches.malformed_line = v->as_bool();
  if (const json::value* v = o.if_contains("pad_to"); v && v->is_object()) {
    for (const auto& [file, size] : v->as_object()) {
      if (size.is_int64() && size.as_int64() >= 0) {
        switches.pad_to[std::string(file)] = static_cast<std::size_t>(size.as_int64());
      }
    }
  }
  std::lock_guard lock(mu_);
  release_switches_ = std::move(switches);
  return json_response(200, R"({"ok":true})");
}
