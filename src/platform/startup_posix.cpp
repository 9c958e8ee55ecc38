#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/child_signals_posix.h"
#include "platform/startup.h"

namespace {

// The main thread's stack, taken at start-up for the fault handler.
std::uintptr_t g_stack_low = 0;
std::uintptr_t g_stack_high = 0;
std::uintptr_t g_guard_size = 0;

void open_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

void remember_main_stack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
    g_stack_low = reinterpret_cast<std::uintptr_t>(addr);
    g_stack_high = g_stack_low + size;
  }
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  // The kernel keeps a gap below a growing stack; a frame may also jump past a page.
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  g_guard_size = guard > 256 * page ? guard : 256 * page;
}

bool is_stack_overflow(const void* fault) {
  const auto addr = reinterpret_cast<std::uintptr_t>(fault);
  if (g_stack_low == 0) return false;
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t lowest = g_stack_low > g_guard_size ? g_stack_low - g_guard_size : 0;
  return addr >= lowest && addr < g_stack_low + page;
}

void write_message(const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Runs on the alternate stack: only async-signal-safe calls.
void on_fault(int sig, siginfo_t* info, void*) {
  if (is_stack_overflow(info->si_addr)) {
    write_message("\nthread 'main' has overflowed its stack\nfatal runtime error: stack overflow\n");
  }
  // Die of the same signal: with the default action back in place, the
  // faulting instruction faults again once this returns; a sent signal is re-raised.
  signal(sig, SIG_DFL);
  if (info->si_code <= 0) raise(sig);
}

void install_overflow_handler() {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t size = kSignalStackSize;
  long minimum = sysconf(_SC_MINSIGSTKSZ);
  if (minimum > 0 && static_cast<std::size_t>(minimum) > size) size = static_cast<std::size_t>(minimum);
  size = (size + page - 1) / page * page;
  // One guard page below the handler's stack, so a handler overflow cannot scribble on memory.
  void* mem = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  mprotect(mem, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mem) + page;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(mem, size + page);
    return;
  }
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGBUS, &action, nullptr);
}

}  // namespace

void prepare_process() {
  open_missing_standard_streams();
  signal(SIGPIPE, SIG_IGN);
  remember_main_stack();
  install_overflow_handler();
  // The main thread is "main" in the overflow report only. Naming it in the
  // OS would rename the whole process on Linux, and `pgrep kiv` would miss it.
}

int reset_child_signals(posix_spawnattr_t& attr) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  short flags = 0;
  if (int rc = posix_spawnattr_getflags(&attr, &flags); rc != 0) return rc;
  if (int rc = posix_spawnattr_setsigdefault(&attr, &defaults); rc != 0) return rc;
  return posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF));
}

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = limit.rlim_max;
#if defined(__APPLE__)
  // macOS refuses a soft limit for files above OPEN_MAX.
  if (wanted > OPEN_MAX) wanted = OPEN_MAX;
#endif
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}
