// kiv-sim: a local stand-in for the relay and the model API (see README.md).
// Writes its listening lines on standard output, then serves until SIGINT,
// SIGTERM or POST /sim/shutdown.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/startup.h"
#include "tools/kiv-sim/server.h"
#include "tools/kiv-sim/sim.h"

namespace {

// Parses the command line into simulator and server options, builds the Sim and its Server, and
// binds the main listener and an optional plain-HTTP listener. It then prints the addresses and
// the first pairing code on standard output and blocks until a stop is requested. parse_options
// reads the flags in order and checks the rules between flags after its loop; any bad input ends
// the process with status 2 through usage_error. A failure after parsing prints one line on
// standard error and returns 1. The "ready" line is printed last, after every listener is bound,
// so a process reading standard output can wait for it.
struct Options {
  SimOptions sim;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> plain_port;
  std::optional<TlsFiles> tls;
  std::string tls_cert;
  std::string tls_key;
};

// Prints the message and the usage text on standard error, then exits with status 2; being
// noreturn lets callers such as number end without a return path.
[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "kiv-sim: " << message << "\n"
            << "usage: kiv-sim [--port N] [--tls-cert FILE --tls-key FILE [--plain-port N]] [--pairing-code CODE]\n"
            << "               [--plan day|chat|agent|none] [--adult] [--status TEXT] [--issuer-key FILE]\n"
            << "               [--distinct-keys] [--clock-offset S] [--ts-window S] [--daily-limit N]\n"
            << "               [--device-limit N] [--path-prefix /P] [--release-dir DIR]\n"
            << "               [--release-key FILE [--release-version V] [--release-exe FILE --release-name NAME]]\n"
            << "               [--log]\n";
  std::exit(2);
}

// The whole text must parse as a T: "80x", "", "+80" and "-1" for an unsigned type fail, and so
// does 70000 for uint16_t, because from_chars reports it as out of range.
template <class T>
T number(std::string_view flag, std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    usage_error(std::string(flag) + " needs a number, not " + std::string(text));
  }
  return value;
}

// `args` without the program's name, as UTF-8.
Options parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    // Consumes the argument after the flag and advances i past it, so the loop's own ++i lands on
    // the next flag. A flag given as the last argument is a usage error. Flags with no value
    // (--adult, --distinct-keys, --log) never call this.
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= args.size()) usage_error(std::string(flag) + " needs a value");
      return args[++i];
    };
    if (flag == "--port") {
      o.port = number<std::uint16_t>(flag, value());
    } else if (flag == "--plain-port") {
      o.plain_port = number<std::uint16_t>(flag, value());
    } else if (flag == "--tls-cert") {
      o.tls_cert = value();
    } else if (flag == "--tls-key") {
      o.tls_key = value();
    } else if (flag == "--pairing-code") {
      o.sim.pairing_code = value();
    } else if (flag == "--plan") {
      const std::string_view plan = value();
      // "none" clears any earlier --plan; every flag simply assigns, so when a flag is repeated
      // the last one wins.
      if (plan == "none") {
        o.sim.plan.reset();
      } else if (auto p = plan_named(plan)) {
        o.sim.plan = p;
      } else {
        usage_error("--plan is day, chat, agent or none");
      }
    } else if (flag == "--adult") {
      o.sim.adult = true;
    } else if (flag == "--status") {
      o.sim.status = value();
    } else if (flag == "--issuer-key") {
      o.sim.issuer_key_file = path_from_utf8(value());
    } else if (flag == "--distinct-keys") {
      o.sim.distinct_keys = true;
    } else if (flag == "--clock-offset") {
      o.sim.clock_offset = number<std::int64_t>(flag, value());
    } else if (flag == "--ts-window") {
      o.sim.ts_window = number<std::int64_t>(flag, value());
    } else if (flag == "--daily-limit") {
      o.sim.daily_limit = number<std::uint32_t>(flag, value());
    } else if (flag == "--device-limit") {
      o.sim.device_limit = number<std::uint32_t>(flag, value());
    } else if (flag == "--path-prefix") {
      o.sim.path_prefix = value();
      // "/sim" passes, while "sim", "/sim/" and a lone "/" fail, since "/" both starts and ends
      // with a slash.
      if (!o.sim.path_prefix.starts_with("/") || o.sim.path_prefix.ends_with("/")) {
        usage_error("--path-prefix starts with / and does not end with /");
      }
    } else if (flag == "--release-dir") {
      o.sim.release_dir = path_from_utf8(value());
    } else if (flag == "--release-key") {
      o.sim.release_key = path_from_utf8(value());
    } else if (flag == "--release-version") {
      o.sim.release_version = value();
    } else if (flag == "--release-exe") {
      o.sim.release_exe = path_from_utf8(value());
    } else if (flag == "--release-name") {
      o.sim.release_name = value();
    } else if (flag == "--log") {
      o.sim.log = true;
    } else {
      usage_error("unknown argument " + std::string(flag));
    }
  }
  // These checks run after the loop so that the order of the flags doesn't matter.
  if (o.tls_cert.empty() != o.tls_key.empty()) usage_error("--tls-cert and --tls-key go together");
  if (!o.tls_cert.empty()) o.tls = TlsFiles{o.tls_cert, o.tls_key};
  if (o.plain_port && !o.tls) usage_error("--plain-port needs --tls-cert and --tls-key");
  if (o.sim.distinct_keys && o.sim.issuer_key_file) usage_error("--distinct-keys and --issuer-key exclude each other");
  if (!o.sim.pairing_code.empty()) {
    // The 32 allowed characters are the digits and the uppercase letters except I, L, O and U. An
    // empty code skips this check entirely.
    constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    const bool ok =
        o.sim.pairing_code.size() == 8 && o.sim.pairing_code.find_first_not_of(alphabet) == std::string::npos;
    if (!ok) usage_error("--pairing-code is 8 characters of " + std::string(alphabet));
  }
  return o;
}

// Flushes after every line so that a process reading the pipe sees each line at once, not when a
// buffer fills.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe fails a write instead of ending the process; on Windows the
  // standard streams write "\n" as it is.
  prepare_process();
  std::vector<std::string> args = command_line_arguments(argc, argv);
  // Drops the program's name, as parse_options expects.
  if (!args.empty()) args.erase(args.begin());
  const Options options = parse_options(args);
  // From here on a stop signal is caught, even during the key generation.
  StopRequest stop;

  std::string error;
  const std::unique_ptr<Sim> sim = Sim::create(options.sim, error);
  if (!sim) {
    std::cerr << "kiv-sim: " << error << "\n";
    return 1;
  }
  const std::unique_ptr<Server> server = Server::create(*sim, stop, options.tls, error);
  if (!server) {
    std::cerr << "kiv-sim: " << error << "\n";
    return 1;
  }
  // The announced address below uses the port that listen returns rather than options.port.
  const auto port = server->listen(options.port, options.tls.has_value(), error);
  if (!port) {
    std::cerr << "kiv-sim: " << error << "\n";
    return 1;
  }
  std::optional<std::uint16_t> plain;
  if (options.plain_port) {
    // Reuses the same Server for a second listener with TLS off.
    plain = server->listen(*options.plain_port, false, error);
    if (!plain) {
      std::cerr << "kiv-sim: " << error << "\n";
      return 1;
    }
  }
  const std::string host = "127.0.0.1:" + std::to_string(*port);
  say("listening " + host);
  say(std::string("url ") + (options.tls ? "https://" : "http://") + host);
  if (plain) {
    say("listening-plain 127.0.0.1:" + std::to_string(*plain));
    say("url-plain http://127.0.0.1:" + std::to_string(*plain));
  }
  // The pairing code is printed before "ready", so it is already available once "ready" is read.
  say("pairing-code " + sim->first_pairing_code());
  say("ready");

  stop.wait();
  // std::_Exit doesn't flush stdio buffers, so standard output is flushed here first.
  std::fflush(stdout);
  // Connection threads are detached and may be mid-answer: leave without
  // running destructors under them.
  std::_Exit(0);
}
