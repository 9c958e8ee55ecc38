/*
 * Routes a parsed `CliCommand` to its implementation, giving it the loaded `AppEnv`. `dispatch`
 * visits the variant with a struct that holds a reference to `env`. Most handlers read `env` by
 * const reference; the proxy handler moves it out, which works because one visit calls exactly one
 * handler. Handlers that produce text write it and return an empty success, and errors pass back
 * unchanged to `cli_main` for reporting.
 */
#include "cli/dispatch.h"

#include <string>
#include <utility>

#include "app/pair.h"
#include "app/status.h"
#include "app/token.h"
#include "app/unpair.h"
#include "platform/console.h"
#include "proxy/server.h"
#include "service/service.h"
#include "setup/setup.h"
#include "update/auto_update.h"
#include "update/update_command.h"

Result<> dispatch_pair([[maybe_unused]] const AppEnv& env, [[maybe_unused]] const PairArgs& args) {
  return run_pair(env, args.code, args.relay, args.api, args.app, args.name);
}

Result<> dispatch_token(const AppEnv& env) { return run_token(env); }

Result<> dispatch_proxy(AppEnv env) {
  // Stopped because the executable on disk was replaced, it puts the new one in its place.
  return run_proxy_command(std::move(env), maybe_start_auto_update, [](const AppEnv& stopped) {
    return hand_over_to_updated_proxy(stopped, runs_as_login_service());
  });
}

Result<> dispatch_status(const AppEnv& env) { return run_status(env); }

Result<> dispatch_unpair(const AppEnv& env) { return run_unpair(env); }

Result<> dispatch_service_install(const AppEnv& env) {
  // `KIV_TRY` returns the error at once; only on success are the returned lines printed.
  print_lines(KIV_TRY(service_install(env)));
  return {};
}

Result<> dispatch_service_uninstall(const AppEnv& env) {
  print_lines(KIV_TRY(service_uninstall(env)));
  return {};
}

Result<> dispatch_service_status(const AppEnv& env) { return print_service_status(env); }

Result<> dispatch_setup(const AppEnv& env, const SetupArgs& args) {
  write_stdout(KIV_TRY(run_setup(env, args.tool, args.apply, args.undo)));
  return {};
}

Result<> dispatch_refresh(const AppEnv& env) {
  refresh_settings(env);
  return {};
}

Result<> dispatch_update(const AppEnv& env, const UpdateArgs& args) {
  // `--refresh` only refreshes settings and never runs an update. `refresh_settings` returns
  // nothing, so this path always succeeds.
  if (args.refresh) return dispatch_refresh(env);
  return run_update(env, args.auto_);
}

Result<> dispatch(AppEnv env, const CliCommand& command) {
  struct Visitor {
    AppEnv& env;
    Result<> operator()(const PairArgs& args) const { return dispatch_pair(env, args); }
    Result<> operator()(const TokenArgs&) const { return dispatch_token(env); }
    Result<> operator()(const ProxyArgs&) const { return dispatch_proxy(std::move(env)); }
    Result<> operator()(const StatusArgs&) const { return dispatch_status(env); }
    Result<> operator()(const UnpairArgs&) const { return dispatch_unpair(env); }
    // Status breaks out of the switch rather than returning inside it, so the call after the
    // switch covers it and the function returns on every path.
    Result<> operator()(const ServiceArgs& args) const {
      switch (args.action) {
        case ServiceAction::Install:
          return dispatch_service_install(env);
        case ServiceAction::Uninstall:
          return dispatch_service_uninstall(env);
        case ServiceAction::Status:
          break;
      }
      return dispatch_service_status(env);
    }
    Result<> operator()(const SetupArgs& args) const { return dispatch_setup(env, args); }
    Result<> operator()(const UpdateArgs& args) const { return dispatch_update(env, args); }
  };
  return std::visit(Visitor{env}, command);
}
