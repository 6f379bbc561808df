// Where the device's display name comes from.
#pragma once

#include <optional>
#include <string>

namespace corvane {

class DeviceNameSource {
 public:
  virtual ~DeviceNameSource() = default;
  // The environment variable "COMPUTERNAME", if set (raw, unchecked).
  virtual std::optional<std::string> computer_name_variable() = 0;
  // The system's host name, if it can be read.
  virtual std::optional<std::string> host_name() = 0;
};

}  // namespace corvane
