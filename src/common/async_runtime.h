// AsyncRuntime: the thread pool on which the asynchronous command, the
// signaling session and the bridge server's I/O run.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class thread_pool;
}

namespace corvane {

class AsyncRuntime {
 public:
  explicit AsyncRuntime(std::size_t threads = 2);
  ~AsyncRuntime();  // stops the pool and joins its threads
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  boost::asio::thread_pool& pool() { return *pool_; }
  void post(std::function<void()> task);

 private:
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace corvane
