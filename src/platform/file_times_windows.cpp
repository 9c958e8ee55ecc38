/*
 * Opens a file for its attributes only and reads its last-write time. That time is given once as
 * seconds and nanoseconds since 1970, and once as the raw count of intervals inside a fixed text.
 */
#include "platform/file_times.h"
#include "platform/win32.h"

namespace {

// The last-write time as 100-nanosecond intervals since 1601-01-01 UTC; links followed.
std::optional<std::uint64_t> last_write_intervals(const std::filesystem::path& path) {
  // Backup semantics let a folder be opened too. Sharing every kind of access keeps the open from
  // failing while others hold the file.
  win32::Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  FILETIME written{};
  if (!::GetFileTime(file.get(), nullptr, nullptr, &written)) return std::nullopt;
  return (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
}

// From 1601-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochIntervals = 116444736000000000LL;

}  // namespace

std::optional<FileTime> file_modified_time(const std::filesystem::path& path) {
  const std::optional<std::uint64_t> intervals = last_write_intervals(path);
  if (!intervals) return std::nullopt;
  const std::int64_t since_1970 = static_cast<std::int64_t>(*intervals) - kUnixEpochIntervals;
  std::int64_t seconds = since_1970 / 10'000'000;
  std::int64_t rest = since_1970 % 10'000'000;
  // The remainder takes the dividend's sign, so a time before 1970 is rounded down: -1 interval
  // gives seconds -1 and 999999900 nanoseconds.
  if (rest < 0) {
    rest += 10'000'000;
    --seconds;
  }
  return FileTime{seconds, rest * 100};
}

std::optional<std::string> file_modified_time_text(const std::filesystem::path& path) {
  const std::optional<std::uint64_t> intervals = last_write_intervals(path);
  if (!intervals) return std::nullopt;
  return "SystemTime { intervals: " + std::to_string(*intervals) + " }";
}
