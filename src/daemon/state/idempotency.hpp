#pragma once
// Replies kept by idempotency key, so that a repeated non-streaming request
// within the entry lifetime gets the first successful reply again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.hpp"

namespace wm {

struct IdempotencyLimits {
  std::size_t capacity = 1000;
  std::chrono::steady_clock::duration lifetime = std::chrono::seconds(86400);
};

struct IdempotencyEntry {
  std::chrono::steady_clock::time_point deadline;  // valid up to and including
  uint16_t status = 200;
  Json body;
};

struct IdempotentReply {
  uint16_t status = 200;
  Json body;
};

class IdempotencyCache {
 public:
  using NowFn = std::function<std::chrono::steady_clock::time_point()>;

  explicit IdempotencyCache(
      IdempotencyLimits limits = {}, NowFn now = [] { return std::chrono::steady_clock::now(); });
  IdempotencyCache(const IdempotencyCache&) = delete;
  IdempotencyCache& operator=(const IdempotencyCache&) = delete;

  // A copy of the kept reply; an entry past its deadline is removed and
  // counts as a miss.
  std::optional<IdempotentReply> lookup(std::string_view key);
  // Keeps `body` with status 200 for the lifetime, replacing an earlier
  // entry of the key. A full cache first drops the earliest deadline.
  void insert(std::string key, Json body);
  std::size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  IdempotencyLimits limits_;
  NowFn now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, IdempotencyEntry, Hash, std::equal_to<>> entries_;
};

// The daemon's one cache. Code that can take a cache as a parameter should,
// so that tests can hand it a fresh one.
IdempotencyCache& idempotency_cache();

}  // namespace wm
