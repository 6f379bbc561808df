// A node's link to the cluster's NATS servers: one connection (it moves to
// another server of the list by itself when one goes away), plain
// subscriptions, and JetStream key-value buckets with compare-and-set.
// The C client stays inside nats_link.cpp.
//
// Every call may block for a round trip to NATS: call them from worker or
// NATS threads, never from an I/O thread. Publishing only buffers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/state/cluster/cluster_options.h"

namespace corvane::signal {

class NatsLink {
 public:
  // `on_reachable(bool)` is called from a NATS thread whenever the
  // connection is lost or found again.
  static std::expected<std::unique_ptr<NatsLink>, std::string> connect(
      const ClusterOptions& options, std::function<void(bool)> on_reachable);
  ~NatsLink();
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;

  bool publish(const std::string& subject, std::string_view bytes);
  // Messages of `subject` arrive one at a time, in order, on a thread of
  // their own.
  bool subscribe(const std::string& subject, std::function<void(std::string_view)> on_message);

  enum class KvStatus { kOk, kConflict, kNotFound, kUnavailable };
  struct KvEntry {
    std::string value;
    std::uint64_t revision = 0;
  };
  // Opens (creating if needed) a bucket whose entries lapse `max_age`
  // after their last write (zero: never), in memory or on disk.
  bool open_bucket(int bucket, const std::string& name, std::chrono::seconds max_age, bool memory,
                   int replicas);
  KvStatus kv_create(int bucket, const std::string& key, std::string_view value,
                     std::uint64_t* revision);
  KvStatus kv_update(int bucket, const std::string& key, std::string_view value, std::uint64_t last,
                     std::uint64_t* revision);
  KvStatus kv_put(int bucket, const std::string& key, std::string_view value);
  KvStatus kv_get(int bucket, const std::string& key, KvEntry& entry);
  KvStatus kv_delete(int bucket, const std::string& key);
  // Follows every key of a bucket, its present values first: calls
  // `on_entry(key, value)` (an empty value for a deleted key) on a thread
  // of its own until the link is destroyed, starting over after NATS was
  // lost.
  void watch(int bucket, std::function<void(std::string_view, std::string_view)> on_entry);

  struct Impl;

 private:
  explicit NatsLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::signal
