// The operating system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <span>

namespace corvane {

class SecureRandom {
 public:
  virtual ~SecureRandom() = default;
  virtual void fill(std::span<unsigned char> out) = 0;
};

}  // namespace corvane
