#include "error.h"

#include <array>

#include "proto/utf8.h"

std::string trim_relay_message(std::string_view message) {
  std::string_view trimmed = trim_white_space(message);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

std::string wait_text(std::uint64_t seconds) {
  if (seconds >= 3600) {
    return std::to_string(seconds / 3600) + " h " + std::to_string((seconds % 3600) / 60) + " min";
  }
  if (seconds >= 60) return std::to_string(seconds / 60) + " minutes";
  return std::to_string(seconds) + " seconds";
}

std::string app_error_text(const AppError& e) {
  const std::string& m = e.message;
  switch (e.kind) {
    case ErrorKind::NotPaired:
      return "not paired: open Account > Set up a coding tool in the Velmora web app, then run "
             "`kiv pair <code>`";
    case ErrorKind::AlreadyPaired:
      return "this machine is already paired: run `kiv unpair` first to pair it again";
    case ErrorKind::NotAPairingCode:
      return "that doesn't look like a pairing code: it's 8 letters and digits, shown in the "
             "Velmora web app under Account > Set up a coding tool";
    case ErrorKind::PairingFailed:
      return "pairing failed: " + trim_relay_message(m) +
             ". Pairing codes work once and expire after 10 minutes; get a new one from Account > "
             "Set up a coding tool";
    case ErrorKind::PlanNotPaid:
      return "plan not paid (" + trim_relay_message(m) + "): choose a plan in the Velmora web app, then try again";
    case ErrorKind::AccountSuspended:
      return "this account is suspended and can't get new credentials";
    case ErrorKind::DeviceRemoved:
      return "device removed, pair again: this computer's Velmora device link was removed, "
             "because it went unused for 30 days or because it was removed in Account in the "
             "Velmora web app. Run `kiv unpair`, then pair again from Account > Set up a coding "
             "tool in the Velmora web app";
    case ErrorKind::DailyLimit:
      return std::string("this device has already collected 3 credentials today, the daily limit") +
             (e.wait_secs ? "; it can get a new one in " + wait_text(*e.wait_secs)
                          : std::string("; it can get a new one after midnight UTC"));
    case ErrorKind::ClockSkew:
      return "this computer's clock is more than 2 minutes off; fix the system time and try again";
    case ErrorKind::WrongDay:
      return "the relay refused today's date: " + trim_relay_message(m) + ". Check this computer's date and time zone";
    case ErrorKind::RelayUnreachable:
      return "relay unreachable: couldn't connect to " + m + ". Check your connection and try again";
    case ErrorKind::RelayRefused:
      return "the relay refused the request (" + std::to_string(e.status) + "): " + trim_relay_message(m);
    case ErrorKind::InvalidCredential:
      return "the relay sent an invalid credential: " + m;
    case ErrorKind::KeychainUnavailable:
      return "the OS keychain isn't available (" + m +
             "). On Linux, start a Secret Service such as gnome-keyring or KeePassXC. On a "
             "headless machine you can set KIV_KEYSTORE=file to keep secrets in "
             "~/.config/kiv/secrets.json (mode 0600, not encrypted)";
    case ErrorKind::KeychainFailed:
      return "couldn't use the keychain: " + m;
    case ErrorKind::Failed:
    case ErrorKind::Misconfigured:
      return m;
    case ErrorKind::UpdateFailed:
      return "couldn't update kiv: " + m;
  }
  return m;
}

std::uint8_t exit_status_for(const AppError& e) {
  // The first eleven kinds have their own status; every later kind gives 1.
  static constexpr std::array<std::uint8_t, 11> statuses = {2, 1, 1, 1, 3, 3, 4, 1, 1, 1, 5};
  auto index = static_cast<std::size_t>(e.kind);
  return index < statuses.size() ? statuses[index] : 1;
}

std::string AppError::text() const { return app_error_text(*this); }
std::uint8_t AppError::exit_status() const { return exit_status_for(*this); }

AppError io_error(std::string_view verb, const std::filesystem::path& path, std::error_code error) {
  return AppError::failed("couldn't " + std::string(verb) + " " + path.string() + ": " + error.message());
}
