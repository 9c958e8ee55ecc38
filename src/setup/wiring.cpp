// Where setup meets the other modules: the plan from the relay and the
// proxy's address. Kept apart from the file work so that
// the harness code and its tests need neither the relay nor the proxy.
#include "config/proxy_port.h"
#include "relay/credential_cache.h"
#include "setup/reapply.h"
#include "setup/setup.h"
#include "setup/undo.h"

SetupContext setup_context(const AppEnv& env, std::optional<CredentialPlan> plan) {
  return make_setup_context(proxy_base_url(env), env.exe_path, plan);
}

Result<std::string> run_setup(const AppEnv& env, Harness tool, bool apply, bool undo) {
  if (undo) return undo_setup(env, tool);
  return setup_harness(env, tool, setup_context(env, account_credential_plan(env)), apply);
}

std::vector<ReapplyResult> reapply_all_setups(const AppEnv& env, std::optional<CredentialPlan> plan) {
  return reapply_setups(env, setup_context(env, plan));
}
