#include "common/async_runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace corvane {

AsyncRuntime::AsyncRuntime(std::size_t threads)
    : pool_(std::make_unique<boost::asio::thread_pool>(threads)) {}

AsyncRuntime::~AsyncRuntime() {
  pool_->stop();
  pool_->join();
}

void AsyncRuntime::post(std::function<void()> task) { boost::asio::post(*pool_, std::move(task)); }

}  // namespace corvane
