#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/startup.h"
#include "platform/win32.h"

namespace {

DWORD g_main_thread = 0;

void write_message(const char* text, DWORD length) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text, length, &written, nullptr);
}

// Runs on the stack the guarantee left; it only writes, then lets the
// overflow end the process as it would have.
LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW && ::GetCurrentThreadId() == g_main_thread) {
    static constexpr char kText[] = "\nthread 'main' has overflowed its stack\nfatal runtime error: stack overflow\n";
    write_message(kText, sizeof kText - 1);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void prepare_process() {
  // A text-mode stream writes each "\n" as "\r\n". A process started
  // without standard streams has no descriptor to change.
  for (FILE* stream : {stdout, stderr}) {
    if (const int fd = ::_fileno(stream); fd >= 0) (void)::_setmode(fd, _O_BINARY);
  }
  g_main_thread = ::GetCurrentThreadId();
  ULONG guarantee = kSignalStackSize;
  ::SetThreadStackGuarantee(&guarantee);
  ::AddVectoredExceptionHandler(0, on_exception);
}

// Sockets and handles have no per-process limit to raise on Windows.
void raise_open_file_limit() {}
