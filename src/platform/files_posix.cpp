/*
 * Implements the POSIX file steps: reading a whole file while wiping the buffers it used, writing
 * through an exclusively created temporary file that is then renamed over the target, copying to a
 * name that must not exist yet, and creating 0700 folders, plus mode queries, random bytes and the
 * host name. Fd ties a descriptor's lifetime to its scope, and write_all and sync_folder are
 * shared by the writers. Each writer runs the same order: create exclusively, set the exact mode,
 * write, fsync, close, move into place, then flush the folder. On any failure it removes the
 * temporary file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "platform/files_steps.h"

#if defined(__linux__)
#include <sys/random.h>
#endif

#include <openssl/crypto.h>

#include "secret.h"

namespace {

// errno is read at the moment of the call, so each failure path calls this before unlink or any
// other system call that could overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes a descriptor when dropped, unless it was closed on purpose first.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // A failed open leaves -1 here, and close() also stores -1, so the destructor never closes a
    // descriptor twice.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's own failure (a late write error on some file systems).
  bool close() {
    int fd = fd_;
    // fd_ is cleared before ::close so that even a failed close is not retried by the destructor,
    // since that descriptor number may already belong to another open.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// write may take fewer bytes than asked, so the view is advanced by n and the loop goes on until
// it is empty. EINTR is retried, and any other error returns false with errno still set for
// last_error().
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

// Flushes a folder so a rename inside it survives a crash. Best effort: the
// rename has already happened, and not every file system allows it.
void sync_folder(const std::filesystem::path& folder) {
  // A bare file name has an empty parent_path, which stands for the current folder here.
  std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

// A missing file is a success holding an empty optional. Any other open, stat or read failure
// becomes an io_error naming the "read" step.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return io_error("read", path, last_error());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return io_error("read", path, last_error());
  // Opening a folder with O_RDONLY succeeds on POSIX, so the folder case is caught here through
  // fstat.
  if (S_ISDIR(info.st_mode)) return io_error("read", path, std::make_error_code(std::errc::is_a_directory));

  std::string text;
  // Reserving the file's size plus one usually avoids any growth. A 10000-byte file reads as 4096,
  // 4096 and 1808 bytes, a total of 10000, which fits within 10001.
  text.reserve(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0) + 1);
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code error = last_error();
      OPENSSL_cleanse(chunk, sizeof chunk);
      // The error is captured first, then both the stack chunk and the partial text are wiped so
      // that no part of a secret outlives the failure.
      wipe_string(text);
      return io_error("read", path, error);
    }
    if (n == 0) break;
    std::size_t got = static_cast<std::size_t>(n);
    // Growth goes through grow_wiping before append, so append never reallocates on its own and
    // leaves an unwiped old buffer behind. For example, a size of 10001 plus 4096 bytes grows the
    // buffer to 28194.
    if (text.size() + got > text.capacity()) grow_wiping(text, 2 * (text.size() + got));
    text.append(chunk, got);
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  return std::optional<std::string>(std::move(text));
}

std::optional<TempWriteFailure> write_through_temp(const std::filesystem::path& target,
                                                   const std::filesystem::path& temp, std::string_view bytes,
                                                   mode_t mode) {
  using Stage = TempWriteFailure::Stage;
  // O_EXCL with O_NOFOLLOW fails if anything, a symlink included, already has the temporary name,
  // so no existing file is reused or followed. An open failure deletes nothing because nothing was
  // created.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return TempWriteFailure{Stage::Create, last_error()};
  auto fail = [&](Stage stage) {
    TempWriteFailure failure{stage, last_error()};
    (void)::unlink(temp.c_str());
    return failure;
  };
  // The umask can only narrow the mode; this makes it exactly `mode`.
  if (::fchmod(fd.get(), mode) != 0) return fail(Stage::Create);
  if (!write_all(fd.get(), bytes)) return fail(Stage::Write);
  if (::fsync(fd.get()) != 0) return fail(Stage::Write);
  // close can report a deferred write error, so its failure is treated as a Write failure like
  // fsync's.
  if (!fd.close()) return fail(Stage::Write);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(Stage::Rename);
  // The folder is flushed only after the rename, so the new name survives a crash. Its failure is
  // ignored because the file is already in place.
  sync_folder(target.parent_path());
  return std::nullopt;
}

// A path that can't be stat'ed, for example a missing one, yields no error, and the write itself
// reports what it meets. AT_EACCESS checks with the effective IDs.
std::error_code write_access_error(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    if (errno == ENOENT) return {};
    return last_error();
  }
  // The effective-root access check passes even without write bits, so a regular file with no
  // write bit at all is reported as denied, as a write by an ordinary user would be.
  if (::geteuid() == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0222) == 0) {
    return std::make_error_code(std::errc::permission_denied);
  }
  return {};
}

// The whole source is read into memory first. A non-regular source gives invalid_argument. The
// copy is created under a fresh temporary name and then hard-linked to the final name, so the
// final name only ever appears complete.
std::error_code copy_to_new_file(const std::filesystem::path& source, const std::filesystem::path& copy) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return last_error();
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return last_error();
  if (!S_ISREG(info.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  std::string bytes;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  // Only the permission bits are copied. Setuid, setgid and sticky bits are dropped, so a source
  // with mode 04755 gives a copy with mode 0755.
  const mode_t mode = info.st_mode & 0777;
  const std::filesystem::path temp = temp_name_beside(copy);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return last_error();
  auto fail = [&] {
    std::error_code error = last_error();
    (void)::unlink(temp.c_str());
    return error;
  };
  if (::fchmod(fd.get(), mode) != 0) return fail();
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0 || !fd.close()) return fail();
  // link() never follows or replaces what sits at the new name.
  if (::link(temp.c_str(), copy.c_str()) != 0) {
    // errno is saved because the unlink that follows may change it.
    const int link_error = errno;
    (void)::unlink(temp.c_str());
    // Any link error other than "not supported", including EEXIST for an existing file or a
    // planted symlink, is returned as is.
    if (link_error != EPERM && link_error != EOPNOTSUPP && link_error != ENOSYS) {
      return {link_error, std::generic_category()};
    }
    // No hard links on this file system: write the copy in place, exclusively.
    Fd direct(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (direct.get() < 0) return last_error();
    if (::fchmod(direct.get(), mode) != 0 || !write_all(direct.get(), bytes) || ::fsync(direct.get()) != 0 ||
        !direct.close()) {
      std::error_code error = last_error();
      (void)::unlink(copy.c_str());
      return error;
    }
  } else {
    (void)::unlink(temp.c_str());
  }
  sync_folder(copy.parent_path());
  return {};
}

// Parents are created first by recursion. A folder that already exists, at any level, is left with
// its mode untouched, and only new folders are set to 0700.
std::error_code create_private_directories(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.empty() || std::filesystem::is_directory(folder, ec)) return {};
  if (std::filesystem::path parent = folder.parent_path(); !parent.empty() && parent != folder) {
    if (std::error_code parent_error = create_private_directories(parent)) return parent_error;
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    // Another process may create the folder between the check and mkdir. That is a success if the
    // result is a folder.
    if (errno == EEXIST && std::filesystem::is_directory(folder, ec)) return {};
    return last_error();
  }
  // mkdir's mode is narrowed by the umask only; this makes it exactly 0700.
  if (::chmod(folder.c_str(), 0700) != 0) return last_error();
  return {};
}

std::optional<mode_t> file_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the file type. A
  // regular file whose st_mode is 0100640 gives 0640.
  return info.st_mode & 07777;
}

bool os_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
#if defined(__linux__)
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked. A failure other than EINTR breaks out of the
    // loop, and /dev/urandom then fills the rest, starting at done, so bytes already filled are
    // kept.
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
    // A read of 0 bytes, meaning end of file, counts as a failure, which keeps the loop from
    // spinning.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> host_name() {
  long limit = ::sysconf(_SC_HOST_NAME_MAX);
  // sysconf may give -1 when it has no limit, and 255 is used then. The buffer is one byte longer
  // than the size passed, and zero-filled, so a truncated name still ends in NUL. A limit of 64
  // gives a 65-byte buffer with 64 passed.
  std::vector<char> buffer(static_cast<std::size_t>(limit > 0 ? limit : 255) + 1, '\0');
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  return std::string(buffer.data());
}

std::error_code set_file_mode(const std::filesystem::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return last_error();
  return {};
}

std::optional<bool> file_admits_others(const std::filesystem::path& path) {
  const std::optional<mode_t> mode = file_mode(path);
  if (!mode) return std::nullopt;
  // Any group or other bit counts. A mode of 0640 gives true and 0600 gives false. A path that
  // can't be stat'ed gives nullopt.
  return (*mode & 077) != 0;
}

// The mode is set to exactly 0600, which drops execute and any bits for others.
std::error_code make_file_private(const std::filesystem::path& path) { return set_file_mode(path, 0600); }

std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename replaces an existing file at `to` in one step.
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

// access checks with the real IDs, and a folder the caller can search also passes X_OK.
bool is_executable_file(const std::filesystem::path& path) { return ::access(path.c_str(), X_OK) == 0; }
