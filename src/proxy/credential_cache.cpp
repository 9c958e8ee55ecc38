#include "proxy/credential_cache.h"

#include <string>

namespace {

std::uint64_t next_serial() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

CachedCredential::CachedCredential(std::string_view text) : token(text), serial(next_serial()) {
  std::string value = "Bearer ";
  value += text;
  bearer = Secret::adopt(value);
  if (auto parsed = parse_credential_token(text)) period.emplace(parsed->plan, parsed->day);
}

std::uint64_t CredentialCache::next_version() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

CredentialCache::Seen* CredentialCache::slot_here() const {
  const std::thread::id me = std::this_thread::get_id();
  // Slots are claimed in order and never given up, so a thread finds its own
  // before any free one.
  for (Seen& seen : seen_) {
    std::thread::id owner = seen.owner.load(std::memory_order_relaxed);
    if (owner == me) return &seen;
    if (owner == std::thread::id() && seen.owner.compare_exchange_strong(owner, me, std::memory_order_relaxed)) {
      return &seen;
    }
  }
  return nullptr;
}

CredentialCache::Here CredentialCache::current_here() const {
  Seen* seen = slot_here();
  if (!seen) return {};
  // The read is announced before the version is looked at: a replace either
  // sees the read and leaves the slot alone, or has its version seen here.
  seen->reads.store(seen->reads.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
  if (seen->version != version_.load(std::memory_order_seq_cst)) {
    std::lock_guard lock(mutex_);
    seen->token = token_;
    seen->version = version_.load(std::memory_order_relaxed);
  }
  return Here(this, seen, seen->token.get());
}

void CredentialCache::end_read(Seen& seen) const {
  const std::uint32_t reads = seen.reads.load(std::memory_order_relaxed) - 1;
  seen.reads.store(reads, std::memory_order_seq_cst);
  // A replace that came during the read left the old token here.
  if (reads != 0 || seen.version == version_.load(std::memory_order_seq_cst)) return;
  std::shared_ptr<const CachedCredential> replaced;  // goes after the lock
  std::lock_guard lock(mutex_);
  if (seen.token != token_) replaced = std::move(seen.token);
}

std::shared_ptr<const CachedCredential> CredentialCache::replace(std::string_view token) {
  {
    std::lock_guard lock(mutex_);
    if (token_ && token_->token.view() == token) return token_;
  }
  auto next = std::make_shared<const CachedCredential>(token);
  // The tokens let go of, destroyed (and wiped) once the lock is released.
  std::array<std::shared_ptr<const CachedCredential>, kThreadSlots> replaced;
  std::lock_guard lock(mutex_);
  std::shared_ptr<const CachedCredential> stored = next;
  token_.swap(next);
  version_.store(next_version(), std::memory_order_seq_cst);
  for (std::size_t i = 0; i < kThreadSlots; ++i) {
    if (seen_[i].reads.load(std::memory_order_seq_cst) == 0) replaced[i] = std::move(seen_[i].token);
  }
  return stored;
}
