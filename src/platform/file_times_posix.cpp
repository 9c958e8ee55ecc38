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
