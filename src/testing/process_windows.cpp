/*
 * Starts a child process on Windows for the shared process runner. It builds a UTF-16 command line
 * and an environment block, then connects the child's standard streams to pipes, or input to NUL.
 * The child is created suspended, placed in a job object and only then resumed. Child keeps the
 * process, job and pipe handles as intptr_t values, with -1 meaning none. drain reads what a pipe
 * holds without blocking, reap collects the end, and kill_group ends the whole job after recording
 * in ended_by which signal it stood for, so reap reports that signal instead of an exit code.
 * Input goes through a feeder thread, so feed here does nothing.
 */
#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/win32.h"
#include "testing/process.h"
#include "text.h"

namespace kivtest {

namespace {

// wchar_t is a 16-bit UTF-16 unit on Windows, so the UTF-16 units copy across one for one.
std::wstring wide(std::string_view text) {
  const std::u16string utf16 = utf8_to_utf16(text);
  return std::wstring(utf16.begin(), utf16.end());
}

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t value_of(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// Leaves the value at -1, so a second call on the same field closes nothing.
void close_handle(std::intptr_t& handle) {
  if (handle != -1) ::CloseHandle(handle_of(handle));
  handle = -1;
}

std::string error_text(DWORD code) { return std::system_category().message(static_cast<int>(code)); }

// Compares the ASCII-lowercased names, so "Path" and "PATH" land on the same map key.
struct NameLess {
  bool operator()(const std::string& a, const std::string& b) const { return ascii_lower(a) < ascii_lower(b); }
};

// Names compare without case, as Windows compares them; the block is sorted so.
std::wstring environment_block(const ProcessOptions& options) {
  std::map<std::string, std::string, NameLess> vars;
  if (!options.clean_env) {
    for (auto& [name, value] : process_environment()) vars[name] = value;
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      // Erasing first matters: with a case-blind key, operator[] on an existing entry keeps the
      // old spelling (say "Path") and changes only the value, while erase and insert store the
      // override's own spelling.
      vars.erase(name);
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::wstring block;
  for (const auto& [name, value] : vars) {
    // Each entry is "NAME=value" plus a NUL, and the block ends with one more NUL.
    block += wide(name + "=" + value);
    block.push_back(L'\0');
  }
  // An empty environment still needs two NULs, so one is added before the closing one.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// A pipe whose `child_end` is inheritable and whose other end isn't.
void make_pipe(HANDLE& read, HANDLE& write, bool child_reads, DWORD size) {
  // Both ends are made inheritable, then the parent's end loses the flag; with child_reads set,
  // the parent's end is the write end.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!::CreatePipe(&read, &write, &inheritable, size)) {
    throw std::runtime_error("pipe failed: " + error_text(::GetLastError()));
  }
  ::SetHandleInformation(child_reads ? write : read, HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

std::string find_program(const std::string& name) {
  wchar_t found[MAX_PATH];
  // With a null search path, SearchPathW looks in the system's usual places and adds ".exe" when
  // the name has none. The result n is the length without the terminator, and n >= MAX_PATH means
  // the buffer was too small; then, as when nothing is found, the name comes back as given.
  const DWORD n = ::SearchPathW(nullptr, wide(name).c_str(), L".exe", MAX_PATH, found, nullptr);
  if (n == 0 || n >= MAX_PATH) return name;
  const std::wstring text(found, n);
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

namespace detail {

void Child::start(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options) {
  const std::wstring application = path_from_utf8(program).native();
  std::vector<std::u16string> wide_args;
  for (const std::string& arg : args) wide_args.push_back(utf8_to_utf16(arg));
  // join_command_line builds the single command string that CreateProcessW takes, with the program
  // as its first word.
  const std::u16string joined = join_command_line(utf8_to_utf16(program), wide_args);
  std::wstring command_line(joined.begin(), joined.end());
  std::wstring environment = environment_block(options);

  HANDLE child_in = nullptr, child_out = nullptr, child_err = nullptr;
  HANDLE parent_in = nullptr, parent_out = nullptr, parent_err = nullptr;
  // Without input, the child's standard input is the NUL device, so it reads an end of input at
  // once.
  if (options.input) {
    make_pipe(child_in, parent_in, true, 65536);
  } else {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    child_in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  // Output and error each get a 65536-byte pipe, and the read end stays with the runner.
  make_pipe(parent_out, child_out, false, 65536);
  make_pipe(parent_err, child_err, false, 65536);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in;
  startup.StartupInfo.hStdOutput = child_out;
  startup.StartupInfo.hStdError = child_err;
  win32::InheritList inherit({child_in, child_out, child_err});
  // On failure, every handle made so far is closed before throwing; null ones, such as parent_in
  // when there is no input, are skipped.
  if (!inherit.get()) {
    const DWORD error = ::GetLastError();
    for (HANDLE h : {child_in, child_out, child_err, parent_in, parent_out, parent_err}) {
      if (h) ::CloseHandle(h);
    }
    throw std::runtime_error("couldn't name the inherited handles: " + error_text(error));
  }
  startup.lpAttributeList = inherit.get();
  PROCESS_INFORMATION info{};
  const std::wstring cwd = options.cwd.native();
  // Suspended until it is in its job, so nothing it starts escapes the job.
  const DWORD flags =
      CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT;
  const BOOL started =
      ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                       cwd.empty() ? nullptr : cwd.c_str(), &startup.StartupInfo, &info);
  // Taken at once, because the CloseHandle calls below may overwrite the last error.
  const DWORD error = ::GetLastError();
  // The child's ends are closed here whether or not it started. The parent's copies of the write
  // ends would otherwise keep the pipes from ever breaking, and drain would never see the end.
  for (HANDLE h : {child_in, child_out, child_err}) ::CloseHandle(h);
  if (!started) {
    for (HANDLE h : {parent_in, parent_out, parent_err}) {
      if (h) ::CloseHandle(h);
    }
    throw std::runtime_error("couldn't start " + program + ": " + error_text(error));
  }
  HANDLE job_handle = ::CreateJobObjectW(nullptr, nullptr);
  // Without a job the child still runs, job stays -1, and kill_group falls back to
  // TerminateProcess.
  if (job_handle && !::AssignProcessToJobObject(job_handle, info.hProcess)) {
    ::CloseHandle(job_handle);
    job_handle = nullptr;
  }
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);
  pid = static_cast<pid_t>(info.dwProcessId);
  group = pid;
  process = value_of(info.hProcess);
  if (job_handle) job = value_of(job_handle);
  out = value_of(parent_out);
  err = value_of(parent_err);
  // An anonymous pipe can't be waited on: a thread writes the input, and
  // fails once the child is gone.
  if (parent_in) {
    // The thread owns parent_in and a copy of the input and writes at most 64 KiB per WriteFile. A
    // failed or zero-byte write stops it, and closing the handle afterwards gives the child its
    // end of input.
    feeder = std::thread([handle = parent_in, input = *options.input] {
      std::size_t offset = 0;
      while (offset < input.size()) {
        DWORD written = 0;
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(input.size() - offset, 1 << 16));
        if (!::WriteFile(handle, input.data() + offset, piece, &written, nullptr) || written == 0) break;
        offset += written;
      }
      ::CloseHandle(handle);
    });
  }
}

// A std::thread that is still joinable would call std::terminate when destroyed, so the feeder is
// joined before the object goes.
Child::~Child() {
  close_all();
  if (feeder.joinable()) feeder.join();
  close_handle(job);
  close_handle(process);
}

// Reads everything available now without blocking: PeekNamedPipe gives the count and ReadFile
// takes up to 8192 bytes at a time. It returns true while the pipe is open, and false, with the
// handle closed, once the pipe is broken or a read fails.
bool Child::drain(Handle& handle, std::string& into) {
  char buf[8192];
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(handle_of(handle), nullptr, 0, nullptr, &available, nullptr)) {
      close_handle(handle);  // broken: every writer is gone
      return false;
    }
    if (available == 0) return true;
    DWORD got = 0;
    if (!::ReadFile(handle_of(handle), buf, std::min<DWORD>(available, sizeof buf), &got, nullptr)) {
      close_handle(handle);
      return false;
    }
    into.append(buf, got);
  }
}

void Child::feed(const std::string&, std::size_t&) {}

// Anonymous pipes can't be waited on, so this waits on the process handle instead and returns
// before the limit only if the process ends.
void Child::wait_for_activity(std::chrono::milliseconds limit) const {
  if (process != -1) ::WaitForSingleObject(handle_of(process), static_cast<DWORD>(limit.count()));
}

// Returns true once the end is known; pid < 0 means it was already reaped. A non-blocking call
// returns false while the child runs.
bool Child::reap(ProcessResult& result, bool block) {
  if (pid < 0) return true;
  if (::WaitForSingleObject(handle_of(process), block ? INFINITE : 0) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  ::GetExitCodeProcess(handle_of(process), &code);
  // A child ended by kill_group reports the recorded signal, not its exit code of 128 plus that
  // signal.
  if (const int signal = ended_by.load(); signal != 0) {
    result.signal = signal;
  } else {
    result.exit_code = static_cast<int>(code);
  }
  pid = -1;
  return true;
}

// Does nothing once the process has ended. compare_exchange keeps the first signal if this is
// called twice. The exit code is 128 + sig, so a signal number of 15 gives 143.
void Child::kill_group(int sig) {
  if (process == -1 || ::WaitForSingleObject(handle_of(process), 0) == WAIT_OBJECT_0) return;
  int none = 0;
  ended_by.compare_exchange_strong(none, sig);
  const UINT code = 128 + static_cast<UINT>(sig);
  if (job == -1 || !::TerminateJobObject(handle_of(job), code)) ::TerminateProcess(handle_of(process), code);
}

void Child::close_all() {
  close_handle(in);
  close_handle(out);
  close_handle(err);
}

}  // namespace detail

// Windows has no root user, so this is always false.
bool running_as_root() { return false; }

// Windows has no such user to switch to; the callers skip these cases where
// running_as_root() is false.
bool in_child_as_nobody(const std::function<bool()>&) { return false; }

}  // namespace kivtest
