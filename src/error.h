// The program's one error type. Every fallible operation returns Result<T>:
// its value or an AppError whose kind fixes the sentence the user reads and
// the process exit status. Nothing is thrown across module boundaries.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

enum class ErrorKind : std::uint8_t {
  NotPaired,
  AlreadyPaired,
  NotAPairingCode,
  PairingFailed,
  PlanNotPaid,
  AccountSuspended,
  DeviceRemoved,
  DailyLimit,
  ClockSkew,
  WrongDay,
  RelayUnreachable,
  RelayRefused,
  InvalidCredential,
  KeychainUnavailable,
  KeychainFailed,
  Failed,
  Misconfigured,
  UpdateFailed,
};

struct [[nodiscard]] AppError {
  ErrorKind kind = ErrorKind::Failed;
  // The carried text: relay message, detail or whole message, by kind.
  std::string message;
  // DailyLimit only: the wait before the next credential, when the relay said.
  std::optional<std::uint64_t> wait_secs;
  // RelayRefused only: the relay's HTTP status.
  std::uint16_t status = 0;

  static AppError make(ErrorKind kind, std::string message = {}) {
    AppError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
  }
  static AppError not_paired() { return make(ErrorKind::NotPaired); }
  static AppError already_paired() { return make(ErrorKind::AlreadyPaired); }
  static AppError not_a_pairing_code() { return make(ErrorKind::NotAPairingCode); }
  static AppError pairing_failed(std::string m) { return make(ErrorKind::PairingFailed, std::move(m)); }
  static AppError plan_not_paid(std::string m) { return make(ErrorKind::PlanNotPaid, std::move(m)); }
  static AppError account_suspended() { return make(ErrorKind::AccountSuspended); }
  static AppError device_removed() { return make(ErrorKind::DeviceRemoved); }
  static AppError daily_limit(std::optional<std::uint64_t> wait) {
    AppError e = make(ErrorKind::DailyLimit);
    e.wait_secs = wait;
    return e;
  }
  static AppError clock_skew() { return make(ErrorKind::ClockSkew); }
  static AppError wrong_day(std::string m) { return make(ErrorKind::WrongDay, std::move(m)); }
  static AppError relay_unreachable(std::string detail) { return make(ErrorKind::RelayUnreachable, std::move(detail)); }
  static AppError relay_refused(std::string m, std::uint16_t status) {
    AppError e = make(ErrorKind::RelayRefused, std::move(m));
    e.status = status;
    return e;
  }
  static AppError invalid_credential(std::string detail) {
    return make(ErrorKind::InvalidCredential, std::move(detail));
  }
  static AppError keychain_unavailable(std::string detail) {
    return make(ErrorKind::KeychainUnavailable, std::move(detail));
  }
  static AppError keychain_failed(std::string detail) { return make(ErrorKind::KeychainFailed, std::move(detail)); }
  static AppError failed(std::string m) { return make(ErrorKind::Failed, std::move(m)); }
  static AppError misconfigured(std::string m) { return make(ErrorKind::Misconfigured, std::move(m)); }
  static AppError update_failed(std::string detail) { return make(ErrorKind::UpdateFailed, std::move(detail)); }

  // The user-facing sentence: no "kiv: " prefix, no final newline.
  std::string text() const;
  // The process exit status for this kind: 2 not paired, 3 plan not paid or
  // account suspended, 4 device removed, 5 relay unreachable, 1 otherwise.
  std::uint8_t exit_status() const;
};

// The wait of a DailyLimit: "1 h 59 min", "2 minutes", "59 seconds".
std::string wait_text(std::uint64_t seconds);
// A relay message as an error sentence embeds it: white space trimmed at both
// ends, then every trailing full stop removed.
std::string trim_relay_message(std::string_view message);

// Result<T>: a value or an AppError, which the caller must look at.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, AppError> {
 public:
  using std::expected<T, AppError>::expected;
  Result(const AppError& e) : std::expected<T, AppError>(std::unexpect, e) {}
  Result(AppError&& e) : std::expected<T, AppError>(std::unexpect, std::move(e)) {}
};

// Evaluates a Result; on error returns it from the enclosing function, else
// yields the value. Usage: auto config = KIV_TRY(load_config(env));
#define KIV_TRY(...)                                                 \
  ({                                                                 \
    auto&& kiv_try_result_ = (__VA_ARGS__);                          \
    if (!kiv_try_result_) return std::move(kiv_try_result_).error(); \
    std::move(kiv_try_result_).value();                              \
  })
