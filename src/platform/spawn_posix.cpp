#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/spawn.h"

extern char** environ;

namespace {

// Owns the spawn attributes and file actions for one call.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  int error = 0;

  SpawnSetup() {
    if ((error = posix_spawnattr_init(&attributes)) != 0) return;
    if ((error = posix_spawn_file_actions_init(&actions)) != 0) {
      posix_spawnattr_destroy(&attributes);
      return;
    }
    initialised = true;
    error = configure();
  }
  ~SpawnSetup() {
    if (!initialised) return;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

 private:
  bool initialised = false;

  int configure() {
    sigset_t no_signals;
    sigemptyset(&no_signals);
    // Ignored signals stay ignored across exec; the child gets the defaults.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (int e = posix_spawnattr_setflags(&attributes,
                                         POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) {
      return e;
    }
    if (int e = posix_spawnattr_setsigmask(&attributes, &no_signals)) return e;
    if (int e = posix_spawnattr_setsigdefault(&attributes, &defaults)) return e;
    if (int e = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) return e;
    if (int e = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0)) return e;
    if (int e = posix_spawn_file_actions_adddup2(&actions, 1, 2)) return e;
    return posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
};

// Starts the child in its own session and leaves a thread to reap it.
std::error_code spawn_reaped(const std::filesystem::path& program, const std::vector<std::string>& args,
                             bool search_path) {
  SpawnSetup setup;
  if (setup.error != 0) return {setup.error, std::generic_category()};
  const std::string& program_text = program.native();
  std::vector<char*> argv{const_cast<char*>(program_text.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const auto spawn = search_path ? ::posix_spawnp : ::posix_spawn;
  const int error = spawn(&pid, program_text.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (error != 0) return {error, std::generic_category()};
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the child is reaped by init once we exit.
  }
  return {};
}

}  // namespace

std::error_code spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  return spawn_reaped(program, args, false);
}

std::error_code spawn_without_window(const std::filesystem::path& program, const std::vector<std::string>& args) {
  return spawn_reaped(program, args, true);
}
