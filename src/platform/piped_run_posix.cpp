/*
 * Runs a program with standard input on /dev/null and its standard output and error captured
 * through two pipes, then reaps it. run_with_pipes opens both pipes with close-on-exec, and
 * configure_piped records the child's redirections in a SpawnSetup. start_child then launches the
 * child, the parent closes its own write ends, and read_both polls until both read ends reach end
 * of file. wait_for_exit collects the status; failures before the child runs come back as generic
 * error codes.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/child_signals_posix.h"
#include "platform/piped_run.h"
#include "platform/spawn_posix.h"

namespace {

// Leaving fd at -1 makes a later call, such as the one in Pipe's destructor, do nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends of a pipe, closed when dropped.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  Pipe() = default;
  ~Pipe() {
    close_fd(fds[0]);
    close_fd(fds[1]);
  }
  // Returns 0 or errno. O_CLOEXEC keeps both ends out of any spawned program; the child gets its
  // copies on 1 and 2 through dup2, and those copies don't carry the flag.
  int open() { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }
};

// Standard input on the null device, the outputs on the pipes' write ends,
// and the default SIGPIPE back (this process ignores it).
int configure_piped(SpawnSetup& setup, int out_fd, int err_fd) {
  // An error already recorded while building the setup is returned before any action is added.
  if (setup.error != 0) return setup.error;
  if (int e = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0)) return e;
  if (int e = posix_spawn_file_actions_adddup2(&setup.actions, out_fd, 1)) return e;
  if (int e = posix_spawn_file_actions_adddup2(&setup.actions, err_fd, 2)) return e;
  return reset_child_signals(setup.attributes);
}

// Reads both pipes to their end, whichever has data first.
void read_both(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out, &err};
  int open_count = 2;
  char buffer[8192];
  while (open_count > 0) {
    // Blocks with no timeout. EINTR retries, and any other poll failure stops reading and keeps
    // what was gathered so far.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A hung-up pipe reports in revents too, so it still gets one read; that read returns 0 and
      // closes its slot.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores entries with a negative fd, so a finished stream drops out while the other
        // is still read.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

std::optional<int> wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  // A child ended by a signal has no exit code and yields none.
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace

std::expected<PipedRun, std::error_code> run_with_pipes(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args, bool search_path) {
  const auto failure = [](int error) { return std::unexpected(std::error_code(error, std::generic_category())); };
  Pipe out_pipe, err_pipe;
  if (int e = out_pipe.open()) return failure(e);
  if (int e = err_pipe.open()) return failure(e);
  SpawnSetup setup;
  if (int e = configure_piped(setup, out_pipe.fds[1], err_pipe.fds[1])) return failure(e);
  pid_t pid = 0;
  const int error = start_child(setup, program, args, search_path, pid);
  // Only the child holds the write ends now, so the reads end when it does.
  close_fd(out_pipe.fds[1]);
  close_fd(err_pipe.fds[1]);
  if (error != 0) return failure(error);
  PipedRun run;
  read_both(out_pipe.fds[0], err_pipe.fds[0], run.out, run.err);
  run.exit_code = wait_for_exit(pid);
  return run;
}
