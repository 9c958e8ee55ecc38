// The proxy's in-memory credential cache: the token it last used towards the
// model API, shared by every request of the running proxy. (The credential of
// the period as the key store keeps it, with its promotion and fetch under
// token.lock, is relay/credential_cache.h; the proxy falls back on that when
// this one is empty or out of date.)
//
// Contract:
//   - replace() stores a new token (the text stored already stays as it is,
//     serial and all); current() and copy() give the token under
//     the mutex, which is held only to copy a shared pointer out or to swap it,
//     never across a wait or a network call.
//   - current_here() is the request path's read: no lock in the common case.
//     Each thread keeps the token it saw last in a slot of its own (8 slots;
//     a ninth thread gets null and uses current()). A read lives in a `Here`.
//   - One `Here` per thread at a time, made and ended on that thread, and
//     ended before the coroutine that holds it waits. A second read on the
//     thread refreshes the slot when a replace came between the two, which
//     frees the token the first one still points at; and since a context
//     runs other connections while one waits, a read held across a wait is
//     such a second read for them (it also holds a replaced token back from
//     being wiped).
//   - A replaced token's bytes are wiped as soon as no thread reads it: the
//     replace empties every slot whose thread isn't reading, and a thread that
//     was reading empties its own when its read ends.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "proto/credential.h"
#include "secret.h"

// A credential token as the forwarding uses it: parsed once when it is
// stored, with its bearer header value made once, shared by every request of
// its period.
struct CachedCredential {
  explicit CachedCredential(std::string_view token);
  Secret token;
  Secret bearer;  // "Bearer " and the token
  // The token's plan and period number; none when it doesn't parse.
  std::optional<std::pair<CredentialPlan, std::uint32_t>> period;
  // Names this token for its whole life in the proxy, unlike its address,
  // which a later token may reuse: what a refused request remembers.
  std::uint64_t serial;
};

// How the lock-free read stays sound: readers and the replace meet in two
// sequentially consistent atomics (the slot's count of reads and the cache's
// version); each side announces itself before it looks at the other, so one
// always sees the other.
class CredentialCache {
  struct Seen;

 public:
  // One read of the current token by this thread: the token (or null), kept
  // while the read lives. Ended before any wait (it holds a replaced token
  // back from being wiped), on the thread that made it.
  class Here {
   public:
    Here() = default;
    Here(Here&& other) noexcept { *this = std::move(other); }
    Here& operator=(Here&& other) noexcept {
      if (this != &other) {
        release();
        std::swap(cache_, other.cache_);
        std::swap(seen_, other.seen_);
        std::swap(token_, other.token_);
      }
      return *this;
    }
    Here(const Here&) = delete;
    Here& operator=(const Here&) = delete;
    ~Here() { release(); }
    const CachedCredential* get() const { return token_; }
    // Ends the read.
    void release() {
      if (seen_ != nullptr) cache_->end_read(*seen_);
      cache_ = nullptr;
      seen_ = nullptr;
      token_ = nullptr;
    }

   private:
    friend class CredentialCache;
    Here(const CredentialCache* cache, Seen* seen, const CachedCredential* token)
        : cache_(cache), seen_(seen), token_(token) {}
    const CredentialCache* cache_ = nullptr;
    Seen* seen_ = nullptr;
    const CachedCredential* token_ = nullptr;
  };

  CredentialCache() : version_(next_version()) {}
  CredentialCache(const CredentialCache&) = delete;
  CredentialCache& operator=(const CredentialCache&) = delete;
  std::shared_ptr<const CachedCredential> current() const {
    std::lock_guard lock(mutex_);
    return token_;
  }
  // The current token as this thread sees it, or null (none stored, or more
  // threads than slots: then current() gives it), until the read ends.
  Here current_here() const;
  std::optional<Secret> copy() const {
    auto token = current();
    if (!token) return std::nullopt;
    return token->token;
  }
  // Stores the token and gives it; the same text again keeps the token stored.
  std::shared_ptr<const CachedCredential> replace(std::string_view token);

 private:
  // What one thread saw last. Its owner alone writes `reads` and `version`;
  // `token` is written under the mutex, by the owner or by a replace while
  // the owner isn't reading. The slots go with the cache, not with the thread
  // (the threads' own storage holds nothing with a destructor: see
  // forward.cpp's head_space).
  struct alignas(64) Seen {
    std::atomic<std::thread::id> owner{};
    std::atomic<std::uint32_t> reads{0};
    std::uint64_t version = 0;
    std::shared_ptr<const CachedCredential> token;
  };
  static constexpr std::size_t kThreadSlots = 8;
  // This thread's slot, claimed on its first call; null when all are taken.
  Seen* slot_here() const;
  void end_read(Seen& seen) const;
  // Process-wide, so that no two states of any cache share a version.
  static std::uint64_t next_version();
  mutable std::mutex mutex_;
  std::shared_ptr<const CachedCredential> token_;
  std::atomic<std::uint64_t> version_;
  mutable std::array<Seen, kThreadSlots> seen_;
};
