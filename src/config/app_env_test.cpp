/*
 * Tests build_app_env with hand-made inputs instead of the real process: the keystore choice, the
 * prefetch switch, where config and secrets go, refusal when folders are missing, env_var's
 * trimming and what a clone shares.
 */
#include "config/app_env.h"

#include <gtest/gtest.h>

#include "platform/paths.h"

namespace {

// Fixed Unix-style home, OS config base and executable, with an environment the caller chooses.
AppEnvInputs inputs(std::map<std::string, std::string> environment = {}) {
  AppEnvInputs in;
  in.home_dir = "/home/u";
  in.os_config_base = "/home/u/.config";
  in.environment = std::move(environment);
  in.exe_path = "/usr/bin/kiv";
  return in;
}

TEST(AppEnv, KeystoreChoice) {
  struct Case {
    std::optional<std::string> value;
    std::optional<Keystore::Kind> kind;  // none: refused
    std::string error;
  };
  // Blank values count as unset and keep the default keychain; values are trimmed and lowered, so
  // the error shows "files" for " Files".
  const Case cases[] = {
      {std::nullopt, Keystore::Kind::Keychain, ""},
      {"", Keystore::Kind::Keychain, ""},
      {"   ", Keystore::Kind::Keychain, ""},
      {" FILE ", Keystore::Kind::File, ""},
      {"OS", Keystore::Kind::Keychain, ""},
      {"Keychain", Keystore::Kind::Keychain, ""},
      {" Files", std::nullopt, "KIV_KEYSTORE=files is not supported; use `file` or leave it unset"},
      {"bogus", std::nullopt, "KIV_KEYSTORE=bogus is not supported; use `file` or leave it unset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    std::map<std::string, std::string> vars;
    if (c.value) vars["KIV_KEYSTORE"] = *c.value;
    auto env = build_app_env(inputs(vars));
    if (c.kind) {
      ASSERT_TRUE(env);
      EXPECT_EQ(env->keystore.kind, *c.kind);
      // A file keystore must point at the secrets path chosen for the config layout.
      if (*c.kind == Keystore::Kind::File) {
        EXPECT_EQ(env->keystore.file_path, env->secrets_path);
      }
    } else {
      ASSERT_FALSE(env);
      EXPECT_EQ(env.error().kind, ErrorKind::Failed);
      EXPECT_EQ(env.error().text(), c.error);
    }
  }
}

TEST(AppEnv, PrefetchSwitch) {
  // Prefetch is off only for a value that trims to "0"; "00", "false" and blank all leave it on.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {" 0 ", false}, {"0", false}, {"00", true}, {"false", true}, {"", true},
  };
  for (const auto& [value, on] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    std::map<std::string, std::string> vars;
    if (value) vars["KIV_PREFETCH"] = *value;
    EXPECT_EQ(build_app_env(inputs(vars))->prefetch, on);
  }
}

TEST(AppEnv, ConfigDirectory) {
  struct Case {
    std::optional<std::string> kiv_config_dir;
    std::string config_dir;
    std::string secrets_path;
  };
  // KIV_CONFIG_DIR keeps its spaces, while an empty one falls back to the OS base.
  const Case cases[] = {
      {std::nullopt, "/home/u/.config/kiv", "/home/u/.config/kiv/secrets.json"},
      {"", "/home/u/.config/kiv", "/home/u/.config/kiv/secrets.json"},
      {" /tmp/k ", " /tmp/k ", " /tmp/k /secrets.json"},
      {"/tmp/k", "/tmp/k", "/tmp/k/secrets.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kiv_config_dir.value_or("<unset>"));
    auto in = inputs();
    in.kiv_config_dir = c.kiv_config_dir;
    in.os_config_base = "/home/u/.config";
    auto env = build_app_env(std::move(in));
    ASSERT_TRUE(env);
    // Paths compare by their parts, so Windows' "\\" between the joined parts counts as "/".
    EXPECT_EQ(env->config_dir, path_from_utf8(c.config_dir));
    EXPECT_EQ(env->secrets_path, path_from_utf8(c.secrets_path));
  }
  // With XDG_CONFIG_HOME elsewhere, config.json follows it but secrets.json stays under ~/.config.
  auto in = inputs();
  in.os_config_base = "/xdg";
  auto env = build_app_env(std::move(in));
  EXPECT_EQ(env->config_dir, std::filesystem::path("/xdg/kiv"));
  EXPECT_EQ(env->secrets_path, std::filesystem::path("/home/u/.config/kiv/secrets.json"));
}

TEST(AppEnv, MissingFolders) {
  auto no_home = inputs();
  // The home folder is required even when KIV_CONFIG_DIR means it is not used for config.
  no_home.home_dir.reset();
  no_home.kiv_config_dir = "/tmp/k";
  EXPECT_EQ(build_app_env(std::move(no_home)).error().text(), "couldn't find your home directory");

  auto no_base = inputs();
  no_base.os_config_base.reset();
  // no_base is passed as a copy here so that it can be reused below with KIV_CONFIG_DIR set.
  EXPECT_EQ(build_app_env(no_base).error().text(), "couldn't find the OS config directory");
  no_base.kiv_config_dir = "/tmp/k";
  // Without an OS config base, an explicit KIV_CONFIG_DIR still succeeds.
  EXPECT_TRUE(build_app_env(no_base));

  auto no_exe = inputs();
  no_exe.exe_path.reset();
  // A missing executable path falls back to the bare name.
  EXPECT_EQ(build_app_env(std::move(no_exe))->exe_path, "kiv");
}

TEST(AppEnv, EnvVarTrimsAndTreatsBlankAsUnset) {
  // The lower-case kiv_keystore is a different name, so the lookup misses it and the keystore
  // stays at its default.
  auto env = build_app_env(inputs({{"A", "  x y \t"}, {"B", " \n "}, {"kiv_keystore", "file"}}));
  ASSERT_TRUE(env);
  EXPECT_EQ(env_var(*env, "A"), "x y");
  EXPECT_EQ(env_var(*env, "B"), std::nullopt);
  EXPECT_EQ(env_var(*env, "C"), std::nullopt);
  EXPECT_EQ(env_var(*env, "KIV_KEYSTORE"), std::nullopt);
  EXPECT_EQ(env->keystore.kind, Keystore::Kind::Keychain);
}

TEST(AppEnv, CloneSharesOnlyTheRecorder) {
  auto env = build_app_env(inputs({{"A", "1"}})).value();
  env.command_recorder = std::make_shared<CommandRecorder>();
  AppEnv copy = clone_app_env(env);
  // Changing the copy's snapshot leaves the original untouched, while the recorder pointer is the
  // same object in both.
  copy.env_snapshot["A"] = "2";
  EXPECT_EQ(env_var(env, "A"), "1");
  EXPECT_EQ(copy.command_recorder, env.command_recorder);
}

}  // namespace
