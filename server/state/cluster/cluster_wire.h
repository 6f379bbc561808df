// How the nodes of a cluster write what they send each other (batches of
// records) and the names of the shared buckets; for cluster_state.cpp and
// cluster_pairing.cpp only.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "server/state/signal_state.h"

namespace corvane::signal::cluster_wire {

// The JetStream buckets, as NatsLink numbers them.
inline constexpr int kPresence = 0;
inline constexpr int kCodes = 1;

inline void put_u8(std::string& s, std::uint8_t v) { s.push_back(static_cast<char>(v)); }
inline void put_u32(std::string& s, std::uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  s.append(b, 4);
}
inline void put_u64(std::string& s, std::uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  s.append(b, 8);
}
inline void put_str(std::string& s, std::string_view v) {
  put_u32(s, static_cast<std::uint32_t>(v.size()));
  s.append(v);
}
inline void put_ref(std::string& s, ConnRef r) {
  put_u32(s, r.shard);
  put_u64(s, r.id);
}

// Reads what put_* wrote; a short or malformed input leaves ok false and
// zeros.
struct Reader {
  std::string_view s;
  bool ok = true;
  bool take(void* out, std::size_t n) {
    if (!ok || s.size() < n) {
      ok = false;
      std::memset(out, 0, n);
      return false;
    }
    std::memcpy(out, s.data(), n);
    s.remove_prefix(n);
    return true;
  }
  std::uint8_t u8() {
    std::uint8_t v;
    take(&v, 1);
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t v;
    take(&v, 4);
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t v;
    take(&v, 8);
    return v;
  }
  std::string_view str() {
    const std::uint32_t n = u32();
    if (!ok || s.size() < n) {
      ok = false;
      return {};
    }
    auto v = s.substr(0, n);
    s.remove_prefix(n);
    return v;
  }
  ConnRef ref(std::uint32_t node) {
    ConnRef r;
    r.shard = u32();
    r.id = u64();
    r.node = node;
    return r;
  }
};

}  // namespace corvane::signal::cluster_wire
