// Runs the one command that the command line chose. Each command has its own
// small function below, which hands the run context and the parsed values to
// the command's entry point.
// Runs on the main thread; the command prints its own output.
#pragma once

#include "cli/command.h"
#include "config/app_env.h"
#include "error.h"

Result<> dispatch(AppEnv env, const CliCommand& command);

Result<> dispatch_pair(const AppEnv& env, const PairArgs& args);
Result<> dispatch_token(const AppEnv& env);
Result<> dispatch_proxy(AppEnv env);
Result<> dispatch_status(const AppEnv& env);
Result<> dispatch_unpair(const AppEnv& env);
Result<> dispatch_service_install(const AppEnv& env);
Result<> dispatch_service_uninstall(const AppEnv& env);
Result<> dispatch_service_status(const AppEnv& env);
Result<> dispatch_setup(const AppEnv& env, const SetupArgs& args);
Result<> dispatch_refresh(const AppEnv& env);
Result<> dispatch_update(const AppEnv& env, const UpdateArgs& args);
