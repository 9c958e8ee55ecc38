// The steps under files.h that each system does its own way, with the ones
// both share (files.cpp). Internal to platform/.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// Where a write through a temporary file failed, and why.
struct TempWriteFailure {
  enum class Stage { Create, Write, Rename } stage;
  std::error_code error;
};

// Creates temp exclusively with exactly `mode` (Windows has no modes), writes
// and flushes the bytes, moves temp over target and flushes the folder. Any
// failure removes temp. One definition per system.
std::optional<TempWriteFailure> write_through_temp(const std::filesystem::path& target,
                                                   const std::filesystem::path& temp, std::string_view bytes,
                                                   mode_t mode);

// A fresh name beside `target` for its temporary file, hidden and unlikely to
// be taken: ".{name}.kiv-tmp-{pid}-{random}".
std::filesystem::path temp_name_beside(const std::filesystem::path& target);

// Grows `buffer` to hold at least `wanted` bytes; the old allocation is wiped,
// so a file that holds a secret leaves no copy in freed memory.
void grow_wiping(std::string& buffer, std::size_t wanted);
