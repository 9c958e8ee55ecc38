/*
 * Builds error messages, follows links, grows secret buffers without leaving copies, makes random
 * numbers and temporary names, and writes files atomically through write_through_temp. The atomic
 * writes resolve links and check write access first. Each failed stage of the temporary write
 * becomes an io_error message.
 */
#include "platform/files.h"

#include <array>

#include "platform/captured_run.h"
#include "platform/error_text.h"
#include "platform/files_steps.h"
#include "platform/paths.h"
#include "proto/utf8.h"
#include "secret.h"
#include "text.h"

AppError io_error(std::string_view verb, const std::filesystem::path& path, std::error_code error) {
  return AppError::failed("couldn't " + std::string(verb) + " " + path_text(path) + ": " + system_error_text(error));
}

std::filesystem::path follow_links(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  // At most 40 hops are taken, so a loop of links ends, and the path reached by then is returned.
  // A link that can't be read also stops the walk there.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(current, ec)) || ec) return current;
    std::filesystem::path link = std::filesystem::read_symlink(current, ec);
    if (ec) return current;
    current = link.is_absolute() ? link : current.parent_path() / link;
  }
  return current;
}

// Copies into a buffer that is already big enough and then wipes the old one, so growing never
// leaves an unwiped copy of a secret in freed memory.
void grow_wiping(std::string& buffer, std::size_t wanted) {
  std::string bigger;
  bigger.reserve(wanted);
  bigger.assign(buffer);
  wipe_string(buffer);
  buffer.swap(bigger);
}

std::uint64_t os_random64() {
  std::array<std::uint8_t, 8> bytes{};
  (void)os_random_bytes(bytes);
  std::uint64_t value = 0;
  // Reading from the last byte builds a little-endian value: bytes 01 00 00 00 00 00 00 00 give 1.
  // A source that fails leaves zeros, which give 0.
  for (auto b = bytes.rbegin(); b != bytes.rend(); ++b) value = (value << 8) | *b;
  return value;
}

std::filesystem::path temp_name_beside(const std::filesystem::path& target) {
  std::array<std::uint8_t, 6> random{};
  (void)os_random_bytes(random);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix = ".kiv-tmp-" + std::to_string(current_process_id()) + "-";
  for (std::uint8_t b : random) {
    suffix += kHex[b >> 4];
    suffix += kHex[b & 15];
  }
  // For example, target /a/secrets.json in process 42 gives /a/.secrets.json.kiv-tmp-42- followed
  // by twelve hex digits. The name stays in the target's folder, so the rename stays on one file
  // system.
  std::filesystem::path name(".");
  name += target.filename();
  name += path_from_utf8(suffix);
  return target.parent_path() / name;
}

Result<std::optional<std::string>> read_text_file_if_exists(const std::filesystem::path& path) {
  auto bytes = KIV_TRY(read_file_if_exists(path));
  if (bytes && !is_valid_utf8(*bytes)) {
    wipe_string(*bytes);
    return io_error("read", path, std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return bytes;
}

Result<void> replace_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temp,
                                     std::string_view bytes, mode_t mode) {
  using Stage = TempWriteFailure::Stage;
  std::error_code ignored;
  // A temp left behind by an earlier failed run would make the exclusive create fail.
  std::filesystem::remove(temp, ignored);
  std::optional<TempWriteFailure> failure = write_through_temp(target, temp, bytes, mode);
  if (!failure) return {};
  switch (failure->stage) {
    case Stage::Create:
      return io_error("create", temp, failure->error);
    case Stage::Write:
      return io_error("write", temp, failure->error);
    case Stage::Rename:
      break;
  }
  return io_error("write", target, failure->error);
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t new_mode,
                                   std::string_view verb) {
  const std::filesystem::path target = follow_links(path);
  if (std::error_code denied = write_access_error(target)) return io_error(verb, path, denied);
  const mode_t mode = file_mode(target).value_or(new_mode);
  std::optional<TempWriteFailure> failure;
  for (int attempt = 0; attempt < 8; ++attempt) {
    failure = write_through_temp(target, temp_name_beside(target), bytes, mode);
    // Only a name clash on create is retried, each time with a fresh random name, for up to 8
    // tries in all.
    if (!failure || failure->stage != TempWriteFailure::Stage::Create || failure->error != std::errc::file_exists) {
      break;
    }
  }
  if (failure) return io_error(verb, path, failure->error);
  return {};
}
