// The parsed command line: one variant per subcommand, in help order. A flag
// is false unless given; an optional text is absent unless given.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "setup/harness.h"

struct PairArgs {
  std::string code;
  std::optional<std::string> relay;
  std::optional<std::string> api;
  std::optional<std::string> app;
  std::optional<std::string> name;
  bool operator==(const PairArgs&) const = default;
};

struct TokenArgs {
  bool operator==(const TokenArgs&) const = default;
};
struct ProxyArgs {
  bool operator==(const ProxyArgs&) const = default;
};
struct StatusArgs {
  bool operator==(const StatusArgs&) const = default;
};
struct UnpairArgs {
  bool operator==(const UnpairArgs&) const = default;
};

enum class ServiceAction : std::uint8_t { Install, Uninstall, Status };
struct ServiceArgs {
  ServiceAction action = ServiceAction::Status;
  bool operator==(const ServiceArgs&) const = default;
};

struct SetupArgs {
  Harness tool = Harness::Other;
  bool apply = false;
  bool undo = false;  // never together with apply
  bool operator==(const SetupArgs&) const = default;
};

struct UpdateArgs {
  bool auto_ = false;    // --auto: the daily check's detached run
  bool refresh = false;  // --refresh: never together with auto_
  bool operator==(const UpdateArgs&) const = default;
};

using CliCommand =
    std::variant<PairArgs, TokenArgs, ProxyArgs, StatusArgs, UnpairArgs, ServiceArgs, SetupArgs, UpdateArgs>;

struct Cli {
  CliCommand command;
};
