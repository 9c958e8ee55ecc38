#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/files.h"

#if defined(__linux__)
#include <sys/random.h>
#endif

#include <openssl/crypto.h>

#include "proto/utf8.h"
#include "secret.h"

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes a descriptor when dropped, unless it was closed on purpose first.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's own failure (a late write error on some file systems).
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Grows `buffer` to hold at least `wanted` bytes; the old allocation is wiped,
// so a file that holds a secret leaves no copy in freed memory.
void grow_wiping(std::string& buffer, std::size_t wanted) {
  std::string bigger;
  bigger.reserve(wanted);
  bigger.assign(buffer);
  wipe_string(buffer);
  buffer.swap(bigger);
}

// Flushes a folder so a rename inside it survives a crash. Best effort: the
// rename has already happened, and not every file system allows it.
void sync_folder(const std::filesystem::path& folder) {
  std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return io_error("read", path, last_error());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return io_error("read", path, last_error());
  if (S_ISDIR(info.st_mode)) return io_error("read", path, std::make_error_code(std::errc::is_a_directory));

  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0) + 1);
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code error = last_error();
      OPENSSL_cleanse(chunk, sizeof chunk);
      wipe_string(text);
      return io_error("read", path, error);
    }
    if (n == 0) break;
    std::size_t got = static_cast<std::size_t>(n);
    if (text.size() + got > text.capacity()) grow_wiping(text, 2 * (text.size() + got));
    text.append(chunk, got);
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<std::string>> read_text_file_if_exists(const std::filesystem::path& path) {
  auto bytes = KIV_TRY(read_file_if_exists(path));
  if (bytes && !is_valid_utf8(*bytes)) {
    wipe_string(*bytes);
    return io_error("read", path, std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return bytes;
}

Result<void> write_file_in_place(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return io_error("write", path, last_error());
  if (!write_all(fd.get(), bytes)) return io_error("write", path, last_error());
  if (!fd.close()) return io_error("write", path, last_error());
  return {};
}

Result<void> replace_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temp,
                                     std::string_view bytes, mode_t mode) {
  (void)::unlink(temp.c_str());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return io_error("create", temp, last_error());
  // The umask can only narrow the mode; this makes it exactly `mode`.
  if (::fchmod(fd.get(), mode) != 0) return io_error("create", temp, last_error());
  if (!write_all(fd.get(), bytes)) return io_error("write", temp, last_error());
  if (::fsync(fd.get()) != 0) return io_error("write", temp, last_error());
  if (!fd.close()) return io_error("write", temp, last_error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return io_error("write", target, last_error());
  sync_folder(target.parent_path());
  return {};
}

Result<FileLock> lock_folder(const std::filesystem::path& folder) {
  std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_error("open", folder, last_error());
  FileLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int error = errno;
    // NFS emulates flock with byte-range locks, which need a file open for
    // writing (a folder never is: EBADF) and a lock service (ENOLCK); some
    // other file systems have no locks at all. Changes then go on unlocked.
    if (error == EBADF || error == ENOLCK || error == EOPNOTSUPP || error == EINVAL) return FileLock();
    return io_error("lock", folder, std::error_code(error, std::generic_category()));
  }
  return lock;
}

std::optional<mode_t> file_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_mode & 07777;
}

bool os_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
#if defined(__linux__)
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (done == out.size()) return true;
#endif
  Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  while (done < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> host_name() {
  long limit = ::sysconf(_SC_HOST_NAME_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(limit > 0 ? limit : 255) + 1, '\0');
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  return std::string(buffer.data());
}
