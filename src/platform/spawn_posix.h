// What the POSIX children of spawn and piped_run share (POSIX only): the
// spawn attributes and file actions of one child, and its start.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

// The spawn attributes and file actions of one child, destroyed when dropped.
// `error` is the errno of a failed set-up (then nothing else may be used).
struct SpawnSetup {
  SpawnSetup();
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  int error = 0;

 private:
  bool initialised_ = false;
};

// Starts `program` with `args` after its own name, the set-up's streams and
// attributes and this process's environment. With `search_path` a name
// without a folder is looked up in PATH. 0, or the errno of the failure.
int start_child(const SpawnSetup& setup, const std::filesystem::path& program, const std::vector<std::string>& args,
                bool search_path, pid_t& pid);
