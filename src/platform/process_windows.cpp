/*
 * Windows helpers for starting a child with chosen standard handles. find_program resolves a bare
 * name in the system folder and then in each PATH folder. create_process joins the arguments into
 * one command line and calls CreateProcessW, with an InheritList that limits inheritance to the
 * three stream handles given. open_null_device makes an inheritable NUL handle for a stream that
 * should read or take nothing. Failures come back as error codes built from the last Windows
 * error.
 */
#include <algorithm>
#include <memory>
#include <utility>

#include "platform/command_line.h"
#include "platform/win32.h"

namespace win32 {

Handle open_null_device(DWORD access) {
  // The handle is made inheritable so it can be given to a child as one of its standard streams.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

namespace {

bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Uses the same growing loop as process_env. An unset variable and an empty one both give an empty
// string here.
std::wstring environment_value(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

std::wstring system_folder() {
  wchar_t buffer[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH);
  // A result of MAX_PATH or more means the buffer was too short. That case and a failure both give
  // an empty folder, which the search skips.
  return n > 0 && n < MAX_PATH ? std::wstring(buffer, n) : std::wstring();
}

}  // namespace

std::expected<std::wstring, std::error_code> find_program(const std::filesystem::path& program, bool search) {
  const std::wstring& name = program.native();
  // No search when none is asked for, or when the name holds a separator or a drive colon;
  // "bin\\tool" and "C:tool" are used as given.
  if (!search || name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  // A name with any extension is searched as it is: "cmd" becomes "cmd.exe", while "tool.bat"
  // stays as it is.
  const std::wstring file = program.has_extension() ? name : name + L".exe";
  std::vector<std::wstring> folders{system_folder()};
  const std::wstring path = environment_value(L"PATH");
  // The <= bound still yields a last piece when PATH ends in ';' or is empty. "A;;B" gives A, an
  // empty folder and B, and empty folders are skipped. The current folder is never tried.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring folder = path.substr(start, end - start);
    // Quotes are dropped, so an entry written as "C:\\Some Folder" still names its folder.
    std::erase(folder, L'"');
    folders.push_back(std::move(folder));
    start = end + 1;
  }
  for (const std::wstring& folder : folders) {
    if (folder.empty()) continue;
    std::wstring candidate = folder;
    if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
    candidate += file;
    if (is_file(candidate)) return candidate;
  }
  return std::unexpected(error_of(ERROR_FILE_NOT_FOUND));
}

InheritList::InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
  // A handle passed for two streams, such as the same one for output and error, ends up listed
  // only once.
  std::sort(handles_.begin(), handles_.end());
  handles_.erase(std::unique(handles_.begin(), handles_.end()), handles_.end());
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  storage_ = std::make_unique<char[]>(size);
  list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
  if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
    list_ = nullptr;
    return;
  }
  if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
    // The update's error is restored after the cleanup, so the caller's last_error reports it
    // rather than the cleanup's result.
    const DWORD error = ::GetLastError();
    ::DeleteProcThreadAttributeList(list_);
    list_ = nullptr;
    ::SetLastError(error);
  }
}

InheritList::~InheritList() {
  if (list_) ::DeleteProcThreadAttributeList(list_);
}

std::expected<PROCESS_INFORMATION, std::error_code> create_process(const std::wstring& application,
                                                                   const std::vector<std::string>& args, DWORD flags,
                                                                   const ChildStreams& streams) {
  std::vector<std::u16string> wide_args;
  for (const std::string& arg : args) wide_args.push_back(utf8_to_utf16(arg));
  // The application path goes first, so the child sees it as its first argument; join_command_line
  // quotes the arguments.
  const std::u16string joined = join_command_line(
      std::u16string_view(reinterpret_cast<const char16_t*>(application.data()), application.size()), wide_args);
  // Copies each code unit from char16_t to wchar_t; both are 16 bits on Windows.
  std::wstring command_line(joined.begin(), joined.end());

  InheritList inherit({streams.input, streams.output, streams.error});
  if (!inherit.get()) return std::unexpected(last_error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams.input;
  startup.StartupInfo.hStdOutput = streams.output;
  startup.StartupInfo.hStdError = streams.error;
  startup.lpAttributeList = inherit.get();
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so the mutable copy is passed. Inheritance is
  // on, but the attribute list restricts it to the listed handles. The caller then owns hProcess
  // and hThread.
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        flags | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &process)) {
    return std::unexpected(last_error());
  }
  return process;
}

}  // namespace win32
