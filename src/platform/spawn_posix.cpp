/*
 * Starts detached POSIX children with posix_spawn. SpawnSetup owns one child's attributes and file
 * actions, configure_detached fills them, start_child builds argv and spawns, and spawn_reaped
 * ties these steps together and leaves a thread waiting on the child's pid. The two public
 * functions differ only in whether the name is searched in PATH.
 */
#include "platform/spawn_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/child_signals_posix.h"
#include "platform/spawn.h"

extern char** environ;

SpawnSetup::SpawnSetup() {
  // error keeps the failing errno and initialised_ stays false, so the destructor destroys
  // nothing; when only the attributes were set up, they are destroyed here.
  if ((error = posix_spawnattr_init(&attributes)) != 0) return;
  if ((error = posix_spawn_file_actions_init(&actions)) != 0) {
    posix_spawnattr_destroy(&attributes);
    return;
  }
  initialised_ = true;
}

SpawnSetup::~SpawnSetup() {
  if (!initialised_) return;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
}

int start_child(const SpawnSetup& setup, const std::filesystem::path& program, const std::vector<std::string>& args,
                bool search_path, pid_t& pid) {
  const std::string& program_text = program.native();
  // The program's own path becomes argv[0], so args start at argv[1]; the pointers stay valid
  // because program_text and args outlive the call.
  std::vector<char*> argv{const_cast<char*>(program_text.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // posix_spawnp searches PATH for a name without a slash; both functions share one signature, so
  // a function pointer makes the choice.
  const auto spawn = search_path ? ::posix_spawnp : ::posix_spawn;
  return spawn(&pid, program_text.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
}

namespace {

// A session of its own with no signal blocked and the default SIGPIPE, every
// standard stream on the null device, and no other descriptor of ours.
int configure_detached(SpawnSetup& setup) {
  sigset_t no_signals;
  sigemptyset(&no_signals);
  // Set before reset_child_signals, which reads the current flags and adds POSIX_SPAWN_SETSIGDEF;
  // in the other order that flag would be overwritten.
  if (int e = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK)) return e;
  if (int e = posix_spawnattr_setsigmask(&setup.attributes, &no_signals)) return e;
  if (int e = reset_child_signals(setup.attributes)) return e;
  if (int e = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0)) return e;
  if (int e = posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0)) return e;
  if (int e = posix_spawn_file_actions_adddup2(&setup.actions, 1, 2)) return e;
  // Runs in the child after the opens above and closes every descriptor from 3 up, including ones
  // without close-on-exec.
  return posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
}

// Starts the child in its own session and leaves a thread to reap it.
std::error_code spawn_reaped(const std::filesystem::path& program, const std::vector<std::string>& args,
                             bool search_path) {
  SpawnSetup setup;
  if (setup.error != 0) return {setup.error, std::generic_category()};
  if (int e = configure_detached(setup)) return {e, std::generic_category()};
  pid_t pid = 0;
  if (int e = start_child(setup, program, args, search_path, pid)) return {e, std::generic_category()};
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
