// How a node joins a cluster: the NATS servers it shares with the other
// nodes, its name, and the timings of the nodes' heartbeats. Part of the
// service's options (server/config.h); read by the cluster state.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace corvane::signal {

// Cluster mode. The NATS URLs may carry a user and password; they are
// never logged.
struct ClusterOptions {
  std::vector<std::string> nats_urls;  // empty: a single node, nothing shared
  std::string node_name;
  std::string creds_file;  // NATS user JWT and seed (.creds)
  std::string ca_file;     // trust for the NATS servers' TLS certificates
  std::string cert_file;   // client certificate, when the servers ask for one
  std::string key_file;
  // JetStream replicas of the shared buckets (codes, presence).
  int replicas = 3;
  // A node is taken for gone when its heartbeat (every `heartbeat`) has not
  // been heard for `node_timeout`; its devices are then free to log in
  // elsewhere.
  std::chrono::milliseconds heartbeat = std::chrono::milliseconds(500);
  std::chrono::milliseconds node_timeout = std::chrono::seconds(3);
  // How long a node may lose NATS before it gives up its devices: a NATS
  // server going away is bridged by reconnecting to another one well
  // within it.
  std::chrono::milliseconds unreachable_grace = std::chrono::seconds(3);
  bool enabled() const { return !nats_urls.empty(); }
};

}  // namespace corvane::signal
