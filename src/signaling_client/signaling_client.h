// SignalingClient: the one authenticated connection to the signaling
// service (connection slot) and the pairing tables, each behind its own lock.
#pragma once

#include "common/guarded.h"

namespace corvane {

class SignalingClient {
 public:
  SignalingClient() = default;
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;
};

}  // namespace corvane
