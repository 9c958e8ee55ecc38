#include "relay/token_lock.h"

Result<TokenLock> lock_token_file(const std::filesystem::path& config_dir) {
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  if (ec) return io_error("create", config_dir, ec);
  return lock_file_exclusive(config_dir / kTokenLockFile);
}
