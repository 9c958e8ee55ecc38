#include <thread>

#include "platform/piped_run.h"
#include "platform/win32.h"

namespace {

// A pipe whose write end a child inherits; the read end stays ours alone.
struct ChildPipe {
  win32::Handle read;
  win32::Handle write;

  bool open() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) return false;
    read.reset(read_end);
    write.reset(write_end);
    return ::SetHandleInformation(read.get(), HANDLE_FLAG_INHERIT, 0) != 0;
  }
};

// Reads a pipe until every writer has closed it.
void read_to_end(HANDLE pipe, std::string& sink) {
  char buffer[8192];
  DWORD n = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) sink.append(buffer, n);
}

// A console program started by a process without a console (the detached
// automatic update) gets a console window of its own, which flashes on the
// screen: such children get a console without a window. With a console,
// children share it as usual.
DWORD captured_child_flags() {
  DWORD process_id = 0;
  return ::GetConsoleProcessList(&process_id, 1) == 0 ? CREATE_NO_WINDOW : 0;
}

}  // namespace

std::expected<PipedRun, std::error_code> run_with_pipes(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args, bool search_path) {
  auto application = win32::find_program(program, search_path);
  if (!application) return std::unexpected(application.error());
  ChildPipe out_pipe, err_pipe;
  if (!out_pipe.open() || !err_pipe.open()) return std::unexpected(win32::last_error());
  win32::Handle input = win32::open_null_device(GENERIC_READ);
  if (!input.valid()) return std::unexpected(win32::last_error());

  PipedRun run;
  // Anonymous pipes can't be waited on together: standard error has a thread
  // of its own. It starts before the child, so when it can't, nothing runs
  // (a child whose standard error nobody reads could wait on it for ever).
  std::thread err_reader;
  try {
    err_reader = std::thread(read_to_end, err_pipe.read.get(), std::ref(run.err));
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  }
  auto process = win32::create_process(*application, args, captured_child_flags(),
                                       {input.get(), out_pipe.write.get(), err_pipe.write.get()});
  // Only the child holds the write ends now, so the reads end when it does
  // (at once when it didn't start).
  out_pipe.write.reset();
  err_pipe.write.reset();
  if (!process) {
    err_reader.join();
    return std::unexpected(process.error());
  }
  ::CloseHandle(process->hThread);
  win32::Handle child(process->hProcess);
  read_to_end(out_pipe.read.get(), run.out);
  err_reader.join();
  ::WaitForSingleObject(child.get(), INFINITE);
  DWORD code = 0;
  if (::GetExitCodeProcess(child.get(), &code)) run.exit_code = static_cast<int>(code);
  return run;
}
