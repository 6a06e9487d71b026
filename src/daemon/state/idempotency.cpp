/*
 * Implements the reply cache under one mutex: lookup removes an expired entry lazily when it is
 * asked for, and insert evicts by earliest deadline when the cache is full.
 */
#include "daemon/state/idempotency.hpp"

namespace wm {

IdempotencyCache::IdempotencyCache(IdempotencyLimits limits, NowFn now)
    : limits_(limits), now_(std::move(now)) {}

std::optional<IdempotentReply> IdempotencyCache::lookup(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Strictly less than, so an entry is still served at exactly its deadline.
  if (it->second.deadline < now_()) {
    entries_.erase(it);
    return std::nullopt;
  }
  return IdempotentReply{it->second.status, it->second.body};
}

void IdempotencyCache::insert(std::string key, Json body) {
  std::lock_guard lock(mu_);
  // A linear scan over all entries. The empty check keeps capacity 0 from touching begin() of an
  // empty map. A full cache evicts one entry even when the key being inserted is already present.
  if (!entries_.empty() && entries_.size() >= limits_.capacity) {
    auto earliest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.deadline < earliest->second.deadline) earliest = it;
    }
    entries_.erase(earliest);
  }
  IdempotencyEntry e{now_() + limits_.lifetime, 200, std::move(body)};
  entries_.insert_or_assign(std::move(key), std::move(e));
}

std::size_t IdempotencyCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

IdempotencyCache& idempotency_cache() {
  static IdempotencyCache* cache = new IdempotencyCache();  // never destroyed: used until exit
  return *cache;
}

}  // namespace wm
