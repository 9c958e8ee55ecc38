// A small program the Windows platform tests start as a child: each mode
// does one thing a test checks from outside.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/captured_run.h"
#include "platform/command_line.h"
#include "platform/console.h"
#include "platform/credential_store.h"
#include "platform/file_lock.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "platform/startup.h"

namespace {

HANDLE open_event(const std::string &name) {
  return ::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, std::wstring(name.begin(), name.end()).c_str());
}

volatile bool g_keep_going = true;

int recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (g_keep_going) return recurse(depth + 1) + frame[0];
  return frame[0];
}

// "console=0|1 in=TYPE out=TYPE err=TYPE" for this process.
std::string report_streams() {
  std::string text = "console=" + std::to_string(::GetConsoleWindow() != nullptr ? 1 : 0);
  for (const auto &[name, id] :
       {std::pair{" in=", STD_INPUT_HANDLE}, {" out=", STD_OUTPUT_HANDLE}, std::pair{" err=", STD_ERROR_HANDLE}}) {
    const HANDLE handle = ::GetStdHandle(id);
    text += name + std::to_string(handle == nullptr || handle == INVALID_HANDLE_VALUE ? -1 : ::GetFileType(handle));
  }
  return text;
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> args = command_line_arguments(argc, argv);
  const std::string mode = args.size() > 1 ? args[1] : "";
  if (mode == "args") {
    // Every argument after the mode, each ended by a NUL.
    std::string out;
    for (std::size_t i = 2; i < args.size(); ++i) out += args[i] + '\0';
    return write_standard_stream(1, out) ? 1 : 0;
  }
  if (mode == "print" && args.size() == 5) {
    (void)write_standard_stream(1, args[2]);
    (void)write_standard_stream(2, args[3]);
    return std::atoi(args[4].c_str());
  }
  if (mode == "flood" && args.size() == 3) {
    const std::size_t n = std::stoul(args[2]);
    (void)write_standard_stream(1, std::string(n, 'a'));
    (void)write_standard_stream(2, std::string(n, 'b'));
    return 0;
  }
  if (mode == "stdin") {
    char buffer[64];
    DWORD n = 0;
    const BOOL read = ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr);
    (void)write_standard_stream(1, read && n == 0 ? "end at once" : "something to read");
    return 0;
  }
  if (mode == "newlines") {
    prepare_process();
    std::printf("a\nb\n");
    std::fprintf(stderr, "c\n");
    return 0;
  }
  if (mode == "overflow") {
    // No debugger and no error box for the crash: the process just ends.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    prepare_process();
    return recurse(0);
  }
  if ((mode == "lock" || mode == "lock-changes") && args.size() == 5) {
    // Holds the lock (or the change lock) of args[2], says so through event
    // args[3], lets go when args[4] is set.
    const std::filesystem::path path = path_from_utf8(args[2]);
    auto lock = mode == "lock" ? lock_file_exclusive(path) : lock_for_changes(path);
    if (!lock) return 2;
    ::SetEvent(open_event(args[3]));
    ::WaitForSingleObject(open_event(args[4]), INFINITE);
    return 0;
  }
  if (mode == "wait" && args.size() == 3) {
    ::WaitForSingleObject(open_event(args[2]), INFINITE);
    return 0;
  }
  if (mode == "spawn-detached" && args.size() == 5) {
    // Starts a detached grandchild, waits until it has a handle of this
    // process, then ends.
    const std::string pid = std::to_string(::GetCurrentProcessId());
    if (spawn_detached(*executable_path(), {"outlive", pid, args[2], args[3], args[4]})) return 1;
    ::WaitForSingleObject(open_event(args[4]), INFINITE);
    return 0;
  }
  if (mode == "outlive" && args.size() == 6) {
    // Waits for its parent to end, then writes what it sees to a file and sets
    // the event.
    const HANDLE parent = ::OpenProcess(SYNCHRONIZE, FALSE, std::stoul(args[2]));
    ::SetEvent(open_event(args[5]));
    std::string text = report_streams();
    text += parent != nullptr && ::WaitForSingleObject(parent, INFINITE) == WAIT_OBJECT_0 ? " outlived" : " lost";
    std::ofstream(path_from_utf8(args[3]), std::ios::binary) << text;
    ::SetEvent(open_event(args[4]));
    return 0;
  }
  if (mode == "console") {
    // Whether this process has a console window, and a console it can use.
    const HANDLE screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const bool usable = screen != INVALID_HANDLE_VALUE && ::GetConsoleScreenBufferInfo(screen, &info);
    if (screen != INVALID_HANDLE_VALUE) ::CloseHandle(screen);
    return write_standard_stream(1, "window=" + std::to_string(::GetConsoleWindow() != nullptr ? 1 : 0) +
                                        " console=" + std::to_string(usable ? 1 : 0))
               ? 1
               : 0;
  }
  if (mode == "run-captured" && args.size() >= 5) {
    // Runs this program captured with args[4...], writes what it printed to
    // file args[2] and sets event args[3].
    auto run = run_captured(*executable_path(), std::vector<std::string>(args.begin() + 4, args.end()));
    std::ofstream(path_from_utf8(args[2]), std::ios::binary) << (run ? run->out : std::string("not started"));
    ::SetEvent(open_event(args[3]));
    return 0;
  }
  if (mode == "report" && args.size() == 4) {
    std::ofstream(path_from_utf8(args[2]), std::ios::binary) << report_streams();
    ::SetEvent(open_event(args[3]));
    return 0;
  }
  if (mode == "read-credential" && args.size() == 3) {
    auto secret = read_generic_credential(args[2]);
    if (!secret) return 2;
    if (!*secret) return 3;
    return write_standard_stream(1, (*secret)->view()) ? 1 : 0;
  }
  return 100;
}
