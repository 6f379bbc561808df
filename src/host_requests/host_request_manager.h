// HostRequestManager: the host's side of screen requests — the one
// authentication challenge, the pending request, the approved capture
// session and its remote-input grant — behind one lock.
#pragma once

#include "common/guarded.h"
#include "platform/platform.h"

namespace corvane {

class HostRequestManager {
 public:
  HostRequestManager(Clock& clock, DisplaysAndInput& displays)
      : clock_(clock), displays_(displays) {}
  HostRequestManager(const HostRequestManager&) = delete;
  HostRequestManager& operator=(const HostRequestManager&) = delete;

 private:
  [[maybe_unused]] Clock& clock_;
  [[maybe_unused]] DisplaysAndInput& displays_;
};

}  // namespace corvane
