/*
 * Makes sure the configuration directory exists, then takes the exclusive lock on its token.lock
 * file.
 */
#include "relay/token_lock.h"

#include "platform/files.h"

Result<TokenLock> lock_token_file(const std::filesystem::path& config_dir) {
  if (std::error_code ec = create_private_directories(config_dir)) return io_error("create", config_dir, ec);
  return lock_file_exclusive(config_dir / kTokenLockFile);
}
