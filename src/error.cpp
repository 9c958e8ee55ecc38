/*
 * Turns an AppError into the sentence the user reads and the status the process exits with. Most
 * kinds have a fixed sentence. Kinds that carry relay text pass it through trim_relay_message, so
 * the sentence adds its own full stop, and DailyLimit words its wait with wait_text. Failed and
 * Misconfigured are shown as their message alone.
 */
#include "error.h"

#include "proto/utf8.h"

std::string trim_relay_message(std::string_view message) {
  std::string_view trimmed = trim_white_space(message);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

std::string wait_text(std::uint64_t seconds) {
  // Minutes are what is left after whole hours: 7140 s gives 7140/3600 = 1 and (7140 % 3600)/60 =
  // 59, so "1 h 59 min". Below an hour the seconds are dropped: 150 gives "2 minutes".
  if (seconds >= 3600) {
    return std::to_string(seconds / 3600) + " h " + std::to_string((seconds % 3600) / 60) + " min";
  }
  if (seconds >= 60) return std::to_string(seconds / 60) + " minutes";
  return std::to_string(seconds) + " seconds";
}

std::string AppError::text() const {
  const std::string& m = message;
  switch (kind) {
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
      // With no wait from the relay, the sentence falls back to the midnight UTC reset.
      return std::string("this device has already collected 3 credentials today, the daily limit") +
             (wait_secs ? "; it can get a new one in " + wait_text(*wait_secs)
                        : std::string("; it can get a new one after midnight UTC"));
    case ErrorKind::ClockSkew:
      return "this computer's clock is more than 2 minutes off; fix the system time and try again";
    case ErrorKind::WrongDay:
      return "the relay refused today's date: " + trim_relay_message(m) + ". Check this computer's date and time zone";
    case ErrorKind::RelayUnreachable:
      // Here the detail is inserted as it is, without trimming.
      return "relay unreachable: couldn't connect to " + m + ". Check your connection and try again";
    case ErrorKind::RelayRefused:
      // Adds the relay's HTTP status from the status field next to the trimmed message.
      return "the relay refused the request (" + std::to_string(status) + "): " + trim_relay_message(m);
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
      // These kinds already carry the whole sentence, so nothing is added.
      return m;
    case ErrorKind::UpdateFailed:
      return "couldn't update kiv: " + m;
  }
  // Reached only when kind holds a value outside the named enumerators; the message is then shown
  // as it is.
  return m;
}

// Written out kind by kind (no default), so a new kind must be given its
// status here before the program compiles.
std::uint8_t AppError::exit_status() const {
  switch (kind) {
    case ErrorKind::NotPaired:
      return 2;
    case ErrorKind::PlanNotPaid:
    case ErrorKind::AccountSuspended:
      return 3;
    case ErrorKind::DeviceRemoved:
      return 4;
    case ErrorKind::RelayUnreachable:
      return 5;
    case ErrorKind::AlreadyPaired:
    case ErrorKind::NotAPairingCode:
    case ErrorKind::PairingFailed:
    case ErrorKind::DailyLimit:
    case ErrorKind::ClockSkew:
    case ErrorKind::WrongDay:
    case ErrorKind::RelayRefused:
    case ErrorKind::InvalidCredential:
    case ErrorKind::KeychainUnavailable:
    case ErrorKind::KeychainFailed:
    case ErrorKind::Failed:
    case ErrorKind::Misconfigured:
    case ErrorKind::UpdateFailed:
      return 1;
  }
  // The same fallback as text(): a value outside the named kinds exits with 1.
  return 1;
}
