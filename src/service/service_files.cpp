/*
 * Builds the per-OS login-service file: its path, and a systemd user unit or a launchd property
 * list that runs the executable with the proxy argument and carries chosen environment variables.
 * It also builds the launchctl domain and target strings. Values are quoted for systemd or escaped
 * for XML before they go into the text. run_systemctl turns a failed systemctl call into a
 * Misconfigured error naming the command and its output.
 */
#include "service/service_files.h"

#include "platform/command_runner.h"
#include "platform/paths.h"
#include "proto/utf8.h"
#include "text.h"

namespace {

// Only these variables, when set in the installing environment, are written into the service file,
// in this order.
constexpr std::string_view kForwardedVars[] = {"KIV_CONFIG_DIR", "KIV_KEYSTORE", "KIV_PROXY_PORT", "KIV_PREFETCH"};

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    // Arguments are separated by single spaces, with none leading or trailing; for example,
    // {"--user","enable","u"} gives "--user enable u".
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

// Replaces every `from` by `to`.
std::string replaced(std::string_view text, char from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<void> run_systemctl(const std::shared_ptr<CommandRecorder>& recorder, const std::vector<std::string>& args) {
  CommandOutput result = run_command(recorder, "systemctl", args);
  if (result.ok) return {};
  // The message reads, for example, "`systemctl --user enable u` failed: <output>", and the output
  // part is left out when it is empty.
  std::string message = "`systemctl " + joined(args) + "` failed";
  if (!result.output.empty()) message += ": " + result.output;
  return AppError::misconfigured(std::move(message));
}

std::optional<std::filesystem::path> service_file_path(const AppEnv& env) {
  switch (env.os_kind) {
    case OsKind::Linux: {
      // XDG_CONFIG_HOME, when set, replaces ~/.config as the base of the user-unit folder.
      auto xdg = env_var(env, "XDG_CONFIG_HOME");
      std::filesystem::path base = xdg ? path_from_utf8(*xdg) : env.home_dir / ".config";
      return base / "systemd" / "user" / path_from_utf8(kSystemdUnitName);
    }
    case OsKind::MacOs:
      return env.home_dir / "Library" / "LaunchAgents" / path_from_utf8(std::string(kLaunchdLabel) + ".plist");
    // Other systems get no service file, which callers read as having no login service.
    case OsKind::OtherOs:
      break;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> forwarded_env_vars(const AppEnv& env) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view name : kForwardedVars) {
    // Unset variables are skipped, so the service file lists only those present at install time.
    if (auto value = env_var(env, name)) out.emplace_back(std::string(name), std::string(*value));
  }
  return out;
}

std::string systemd_quote(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The value is wrapped in double quotes so that spaces in it stay inside one word.
  std::string out = "\"";
  out.reserve(value.size() + 2);
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        // In systemd, % begins a specifier, so it is doubled to stay literal.
        out += "%%";
        break;
      // A raw line break would end the line, and what follows it would be
      // read as a directive of its own: control characters go as C escapes,
      // which systemd turns back into the same bytes inside a quoted value.
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Other control bytes and DEL become \xHH; for example, byte 0x1b gives \x1b. Bytes from
        // 0x80 up pass through unchanged.
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string systemd_unit_text(const AppEnv& env) {
  std::string text =
      "[Unit]\n"
      "Description=kiv local proxy for Velmora\n"
      "\n"
      "[Service]\n";
  // The executable path is quoted as one argument and followed by the proxy subcommand.
  text += "ExecStart=" + systemd_quote(path_text(env.exe_path)) + " proxy\n";
  // With on-failure and RestartSec=5, a proxy that exits with an error is started again after five
  // seconds, but a clean exit is not.
  text += "Restart=on-failure\n";
  text += "RestartSec=5\n";
  for (const auto& [name, value] : forwarded_env_vars(env)) {
    // The whole NAME=value pair is quoted as one word, so a value with spaces stays a single
    // assignment.
    text += "Environment=" + systemd_quote(name + "=" + value) + "\n";
  }
  text +=
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n";
  return text;
}

std::string xml_escape(std::string_view text) {
  // & is replaced first so the & of the entities added afterwards isn't escaped again; for
  // example, "a<b&c" becomes "a&lt;b&amp;c".
  return replaced(replaced(replaced(text, '&', "&amp;"), '<', "&lt;"), '>', "&gt;");
}

std::string launchd_plist_text(const AppEnv& env) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n";
  text += "    <string>" + std::string(kLaunchdLabel) + "</string>\n";
  text +=
      "    <key>ProgramArguments</key>\n"
      "    <array>\n";
  text += "        <string>" + xml_escape(path_text(env.exe_path)) + "</string>\n";
  text +=
      "        <string>proxy</string>\n"
      "    </array>\n";
  auto vars = forwarded_env_vars(env);
  if (!vars.empty()) {
    text +=
        "    <key>EnvironmentVariables</key>\n"
        "    <dict>\n";
    for (const auto& [name, value] : vars) {
      // Variable names come from the fixed list, so only the values are escaped.
      text += "        <key>" + name + "</key>\n";
      text += "        <string>" + xml_escape(value) + "</string>\n";
    }
    text += "    </dict>\n";
  }
  // RunAtLoad starts the proxy when the agent loads, and KeepAlive with SuccessfulExit false
  // relaunches it only after an unsuccessful exit, like the unit's on-failure restart.
  text +=
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>KeepAlive</key>\n"
      "    <dict>\n"
      "        <key>SuccessfulExit</key>\n"
      "        <false/>\n"
      "    </dict>\n"
      "</dict>\n"
      "</plist>\n";
  return text;
}

// This is the per-user GUI domain; for example, user id 501 gives gui/501.
std::string launchd_domain() { return "gui/" + std::to_string(current_user_id()); }

// This is the agent's target within that domain, used by the print, bootout and kickstart
// commands.
std::string launchd_service_target() { return launchd_domain() + "/" + std::string(kLaunchdLabel); }
