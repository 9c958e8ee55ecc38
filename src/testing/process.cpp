#include "testing/process.h"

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

extern char** environ;

namespace kivtest {

namespace {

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
  static const bool done = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

}  // namespace

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return name;
}

namespace detail {

Child Child::start(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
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
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = build_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  Child child;
  int rc = posix_spawn(&child.pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("couldn't start " + program + ": " + std::strerror(rc));
  }
  child.out = out_pipe[0];
  child.err = err_pipe[0];
  set_nonblocking(child.out);
  set_nonblocking(child.err);
  if (options.input) {
    child.in = in_pipe[1];
    set_nonblocking(child.in);
  } else {
    close(in_pipe[1]);
  }
  return child;
}

bool Child::drain(int& fd, std::string& into) {
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    close(fd);
    fd = -1;
    return false;
  }
}

void Child::feed(int& fd, const std::string& input, std::size_t& offset) {
  while (fd >= 0 && offset < input.size()) {
    ssize_t n = write(fd, input.data() + offset, input.size() - offset);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

bool Child::reap(ProcessResult& result, bool block) {
  if (pid < 0) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r == pid) {
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  pid = -1;
  return true;
}

void Child::kill_group(int sig) const {
  if (pid > 0) ::kill(-pid, sig);
}

void Child::close_all() {
  for (int* fd : {&in, &out, &err}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

}  // namespace detail

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  ignore_sigpipe_once();
  detail::Child child = detail::Child::start(program, args, options);
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  std::size_t fed = 0;
  bool exited = false;
  while (!exited || child.out >= 0 || child.err >= 0) {
    if (child.in >= 0) detail::Child::feed(child.in, *options.input, fed);
    if (child.out >= 0) detail::Child::drain(child.out, result.out);
    if (child.err >= 0) detail::Child::drain(child.err, result.err);
    if (!exited) exited = child.reap(result, false);
    // A grandchild that kept the pipes open must not hold the test: stop reading once the child is gone.
    if (exited) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      child.kill_group(SIGKILL);
      exited = child.reap(result, true);
      break;
    }
    std::vector<pollfd> fds;
    for (int fd : {child.out, child.err}) {
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
    if (child.in >= 0) fds.push_back({child.in, POLLOUT, 0});
    poll(fds.data(), fds.size(), 20);
  }
  if (child.out >= 0) detail::Child::drain(child.out, result.out);
  if (child.err >= 0) detail::Child::drain(child.err, result.err);
  child.close_all();
  return result;
}

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     const ProcessOptions& options) {
  ignore_sigpipe_once();
  child_ = detail::Child::start(program, args, options);
  pid_ = child_.pid;
  input_ = options.input.value_or("");
  reader_ = std::thread([this] { collect(); });
}

BackgroundProcess::~BackgroundProcess() { stop(SIGKILL, std::chrono::milliseconds(0)); }

std::optional<std::string> BackgroundProcess::wait_for_line(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  bool ready = changed_.wait_for(
      lock, limit, [&] { return result_.out.find('\n', line_start_) != std::string::npos || out_closed_; });
  auto end = result_.out.find('\n', line_start_);
  if (!ready || end == std::string::npos) return std::nullopt;
  std::string line = result_.out.substr(line_start_, end - line_start_);
  line_start_ = end + 1;
  return line;
}

bool BackgroundProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return result_.out.find(text) != std::string::npos || result_.err.find(text) != std::string::npos;
  });
}

std::string BackgroundProcess::out() {
  std::lock_guard lock(mutex_);
  return result_.out;
}

std::string BackgroundProcess::err() {
  std::lock_guard lock(mutex_);
  return result_.err;
}

bool BackgroundProcess::running() {
  std::lock_guard lock(mutex_);
  return !ended_;
}

std::optional<ProcessResult> BackgroundProcess::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return ended_; })) return std::nullopt;
  return result_;
}

ProcessResult BackgroundProcess::stop(int sig, std::chrono::milliseconds grace) {
  if (reader_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      if (!ended_) ::kill(-pid_, sig);
    }
    if (!wait(grace)) {
      ::kill(-pid_, SIGKILL);
    }
    reader_.join();
  }
  std::lock_guard lock(mutex_);
  return result_;
}

void BackgroundProcess::collect() {
  std::size_t fed = 0;
  for (;;) {
    std::string out_chunk, err_chunk;
    if (child_.in >= 0) detail::Child::feed(child_.in, input_, fed);
    bool out_open = child_.out >= 0 && detail::Child::drain(child_.out, out_chunk);
    if (child_.err >= 0) detail::Child::drain(child_.err, err_chunk);
    ProcessResult status;
    bool gone = child_.reap(status, false);
    {
      std::lock_guard lock(mutex_);
      result_.out += out_chunk;
      result_.err += err_chunk;
      out_closed_ = !out_open;
      if (gone && !ended_) {
        ended_ = true;
        result_.exit_code = status.exit_code;
        result_.signal = status.signal;
      }
    }
    changed_.notify_all();
    if (gone) break;
    std::vector<pollfd> fds;
    for (int fd : {child_.out, child_.err}) {
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
    poll(fds.data(), fds.size(), 20);
  }
  std::string out_rest, err_rest;
  if (child_.out >= 0) detail::Child::drain(child_.out, out_rest);
  if (child_.err >= 0) detail::Child::drain(child_.err, err_rest);
  child_.close_all();
  {
    std::lock_guard lock(mutex_);
    result_.out += out_rest;
    result_.err += err_rest;
    out_closed_ = true;
  }
  changed_.notify_all();
}

bool running_as_root() { return ::geteuid() == 0; }

bool in_child_as_nobody(const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kivtest
