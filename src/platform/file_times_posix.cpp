/*
 * Reads a file's modification time through stat, following links, and gives it either as seconds
 * and nanoseconds or as one decimal count of nanoseconds.
 */
#include <sys/stat.h>

#include "platform/file_times.h"

std::optional<FileTime> file_modified_time(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
#if defined(__APPLE__)
  return FileTime{static_cast<std::int64_t>(info.st_mtimespec.tv_sec), info.st_mtimespec.tv_nsec};
#else
  return FileTime{static_cast<std::int64_t>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec};
#endif
}

// For example, 1 second and 5 nanoseconds give the text "1000000005". A stat that fails gives
// none.
std::optional<std::string> file_modified_time_text(const std::filesystem::path& path) {
  const std::optional<FileTime> time = file_modified_time(path);
  if (!time) return std::nullopt;
  // Nanoseconds fit in 64 bits until the year 2262.
  return std::to_string(time->seconds * 1'000'000'000LL + time->nanoseconds);
}
