// A file's last-modification time at the system's full resolution. Safe from
// any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  auto operator<=>(const FileTime&) const = default;
};

// Links are followed; none when the metadata can't be read.
std::optional<FileTime> file_modified_time(const std::filesystem::path& path);

// The same time as the system's own debug text of a file time; only its
// equality between two readings matters. Linux and macOS: the nanoseconds
// since 1970 in decimal. Windows: "SystemTime { intervals: N }", N the
// 100-nanosecond intervals since 1601-01-01 UTC of the last write.
std::optional<std::string> file_modified_time_text(const std::filesystem::path& path);
