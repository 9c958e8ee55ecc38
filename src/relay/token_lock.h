// token.lock: the exclusive lock that serialises credential fetches and
// promotions and the daily Account page opening, across processes and across
// threads of one process (each holder opens the file itself). The lock is held
// while the returned object lives and released when it is dropped.
#pragma once

#include <filesystem>

#include "error.h"
#include "platform/file_lock.h"

using TokenLock = FileLock;

inline constexpr const char* kTokenLockFile = "token.lock";

// Creates config_dir (with its parents, new ones 0700) and token.lock when missing, then
// waits without limit for the lock. Failures: "couldn't create {dir}: ...",
// "couldn't open {file}: ...", "couldn't lock {file}: ...".
Result<TokenLock> lock_token_file(const std::filesystem::path& config_dir);
