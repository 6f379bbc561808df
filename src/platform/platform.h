// The platform services the core uses, created together for the system we
// run on. Tests build the same bundle from the fakes in platform/fakes.h.
#pragma once

#include <memory>

#include "platform/attention.h"
#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/credential_store.h"
#include "platform/device_name.h"
#include "platform/displays_input.h"
#include "platform/secure_random.h"

namespace corvane {

struct Platform {
  std::unique_ptr<CredentialStore> credentials;
  std::unique_ptr<DisplaysAndInput> displays;
  std::unique_ptr<Attention> attention;
  std::unique_ptr<SecureRandom> random;
  std::unique_ptr<Clock> clock;
  std::unique_ptr<DeviceNameSource> device_name;
  std::unique_ptr<Clipboard> clipboard;

  // The real implementations for this operating system.
  static Platform Create();
};

}  // namespace corvane
