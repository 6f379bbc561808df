// The metrics endpoint: plain HTTP on an address of its own (never the
// public port), answering GET /metrics with the Prometheus text that
// `render` produces and refusing everything else. It runs on a thread of
// its own, so that a slow or stuck scraper never holds an I/O thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace corvane::signal {

class MetricsListener {
 public:
  // Binds the address; serves from start().
  static std::expected<std::unique_ptr<MetricsListener>, std::string> create(
      const std::string& address, std::uint16_t port, std::function<std::string()> render);
  ~MetricsListener();  // stops
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  std::uint16_t port() const;
  void start();
  void stop();

  struct Impl;

 private:
  explicit MetricsListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::signal
