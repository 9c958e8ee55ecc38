/*
 * Implements the child-process helpers on POSIX systems with posix_spawn. start() makes three
 * pipes, points the child's standard streams at them, puts the child in a process group of its own
 * with SIGPIPE at its default, and keeps the parent's ends non-blocking. run_process or the
 * background reader then call drain, feed, wait_for_activity and reap in a loop until the child is
 * reaped. in_child_as_nobody forks instead and runs a function as another user.
 */
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "testing/process.h"

extern char** environ;

static_assert(kivtest::kSignalInterrupt == SIGINT && kivtest::kSignalKill == SIGKILL &&
              kivtest::kSignalTerminate == SIGTERM);

namespace kivtest {

namespace {

// Builds NAME=value strings in name order from a map, so an override replaces any inherited value.
// With PATH and NO_COLOR inherited and env {NO_COLOR: nullopt, KIV_KEYSTORE: "file"}, the result
// is KIV_KEYSTORE=file, then PATH=…. Inherited entries without '=' are dropped.
std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  if (!options.clean_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void ignore_sigpipe_once() {
  // With SIGPIPE ignored in the test process, a write to a pipe whose child has left fails with
  // EPIPE, which feed() treats as the end, instead of ending the test. The static makes this run
  // once.
  static const bool done = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// Resets to -1 so a later close, as in close_all, skips it.
void close_fd(std::intptr_t& fd) {
  if (fd >= 0) close(static_cast<int>(fd));
  fd = -1;
}

}  // namespace

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  // The `<=` lets the piece after the last colon be tried: "/a:/b" tries /a, then /b. A trailing
  // colon tries an empty directory, which leaves `name` relative to the working directory.
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return name;
}

namespace detail {

void Child::start(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options) {
  ignore_sigpipe_once();
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the parent's ends out of programs started later; the dup2 actions give the
  // child its copies on 0, 1 and 2 without that flag.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  // The test process ignores SIGPIPE, and an ignored signal stays ignored across exec, so the
  // child gets the default back; its signal mask is emptied too.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 means a new group whose id is the child's pid, which is why group is set to pid below
  // and kill_group can reach the child's descendants.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The strings in argv_text and env_text own this text and must outlive posix_spawn.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = build_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must close the child's ends, or the read ends would never report end of file while
  // the parent held a write end open.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    pid = -1;
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("couldn't start " + program + ": " + std::strerror(rc));
  }
  group = pid;
  out = out_pipe[0];
  err = err_pipe[0];
  set_nonblocking(out_pipe[0]);
  set_nonblocking(err_pipe[0]);
  // Without input, standard input is /dev/null, so neither end of the input pipe is kept.
  if (options.input) {
    in = in_pipe[1];
    set_nonblocking(in_pipe[1]);
  } else {
    close(in_pipe[1]);
  }
}

Child::~Child() { close_all(); }

// Returns true at EAGAIN or EINTR with the pipe still open; end of file or any other error closes
// the descriptor and returns false.
bool Child::drain(Handle& fd, std::string& into) {
  char buf[8192];
  for (;;) {
    ssize_t n = read(static_cast<int>(fd), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    close_fd(fd);
    return false;
  }
}

// EAGAIN leaves the pipe open until the next call. When everything is written, or a write fails
// otherwise (EPIPE once the child has left), the pipe is closed so the child reads end of file.
// Empty input closes it on the first call.
void Child::feed(const std::string& input, std::size_t& offset) {
  while (in >= 0 && offset < input.size()) {
    ssize_t n = write(static_cast<int>(in), input.data() + offset, input.size() - offset);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  close_fd(in);
}

void Child::wait_for_activity(std::chrono::milliseconds limit) const {
  std::vector<pollfd> fds;
  for (Handle fd : {out, err}) {
    if (fd >= 0) fds.push_back({static_cast<int>(fd), POLLIN, 0});
  }
  if (in >= 0) fds.push_back({static_cast<int>(in), POLLOUT, 0});
  // Also wakes on a hangup, as the pipes close when the child exits; with no open pipes it just
  // sleeps for `limit`.
  poll(fds.data(), fds.size(), static_cast<int>(limit.count()));
}

bool Child::reap(ProcessResult& result, bool block) {
  // A pid of -1 means the child was already reaped, so later calls return true without touching
  // the result.
  if (pid < 0) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // 0 comes only from WNOHANG while the child still runs. Any failure other than EINTR also counts
  // as ended, with the result left as it was.
  if (r == 0) return false;
  if (r == pid) {
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  pid = -1;
  return true;
}

void Child::kill_group(int sig) {
  // A negative pid sends to the whole group; group outlives the reap, so descendants can still be
  // signalled.
  if (group > 0) ::kill(-group, sig);
}

void Child::close_all() {
  for (Handle* fd : {&in, &out, &err}) close_fd(*fd);
}

}  // namespace detail

bool running_as_root() { return ::geteuid() == 0; }

bool in_child_as_nobody(const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    // Supplementary groups and the group are dropped before the user, since after setuid the
    // process can no longer change them; exit code 2 marks a failed switch. _exit skips atexit
    // handlers and stdio buffers copied from the parent.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit code 1 from the body, 2 from the switch, or a signal all give false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kivtest
