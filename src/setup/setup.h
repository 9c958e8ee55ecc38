// `kiv setup`: prints or writes the configuration that connects one coding
// harness to the local proxy, with timestamped backups and the Velmora skill.
// This header holds the command's flow and the dispatch to the harness files;
// what they share is setup/shared.h. Everything runs on the calling thread and
// takes no lock on the harness files.
#pragma once

#include <optional>
#include <string>

#include "config/app_env.h"
#include "error.h"
#include "proto/credential.h"
#include "setup/harness.h"
#include "setup/shared.h"

// The `setup` command: the text of undo_setup or setup_harness, which the
// caller prints on standard output unchanged, or the error (nothing printed).
Result<std::string> run_setup(const AppEnv& env, Harness tool, bool apply, bool undo);

// The context from the run context and the account's plan, none when it
// couldn't be read (asks nothing of the relay).
SetupContext setup_context(const AppEnv& env, std::optional<CredentialPlan> plan);

// The whole text to print for one harness. With apply false it reads and
// writes nothing; with apply true it writes the harness's files.
Result<std::string> setup_harness(const AppEnv& env, Harness harness, const SetupContext& ctx, bool apply);

// The settings text for a harness that setup never writes.
std::string other_text(const SetupContext& ctx, bool apply);
