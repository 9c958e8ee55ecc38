/*
 * Starts Windows children with every standard stream on the null device. start_with_null_streams
 * resolves the program, opens the device once for reading and once for writing, and creates the
 * process; the write handle serves both output and error. spawn_detached then closes both returned
 * handles, while spawn_without_window gives the process handle to a thread that waits for the
 * child to end and then closes it.
 */
#include <thread>

#include "platform/spawn.h"
#include "platform/win32.h"

namespace {

// Starts the program with every standard stream on the null device.
std::expected<PROCESS_INFORMATION, std::error_code> start_with_null_streams(const std::filesystem::path& program,
                                                                            const std::vector<std::string>& args,
                                                                            bool search, DWORD flags) {
  auto application = win32::find_program(program, search);
  if (!application) return std::unexpected(application.error());
  win32::Handle input = win32::open_null_device(GENERIC_READ);
  win32::Handle output = win32::open_null_device(GENERIC_WRITE);
  // If either open fails, the system's last error is returned and no process is created.
  if (!input.valid() || !output.valid()) return std::unexpected(win32::last_error());
  return win32::create_process(*application, args, flags, {input.get(), output.get(), output.get()});
}

}  // namespace

std::error_code spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  auto process = start_with_null_streams(program, args, false, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP);
  if (!process) return process.error();
  ::CloseHandle(process->hThread);
  ::CloseHandle(process->hProcess);
  return {};
}

std::error_code spawn_without_window(const std::filesystem::path& program, const std::vector<std::string>& args) {
  auto process = start_with_null_streams(program, args, true, CREATE_NO_WINDOW);
  if (!process) return process.error();
  ::CloseHandle(process->hThread);
  const HANDLE child = process->hProcess;
  try {
    std::thread([child] {
      ::WaitForSingleObject(child, INFINITE);
      ::CloseHandle(child);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait: the child runs on, its handle released now.
    ::CloseHandle(child);
  }
  return {};
}
