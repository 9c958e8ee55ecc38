// A file's last-modification time at the system's full resolution. Safe from
// any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>

struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  auto operator<=>(const FileTime&) const = default;
};

// Links are followed; none when the metadata can't be read.
std::optional<FileTime> file_modified_time(const std::filesystem::path& path);
