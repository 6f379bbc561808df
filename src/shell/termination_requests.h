// The handler of the user's requests to end the process, kept once for
// every system: app_platform::on_termination_request sets it, and the
// system's part (signals, console events) hands each request to
// deliver_termination_request.
#pragma once

namespace corvane::app_platform {

enum class TerminationOutcome {
  kHandled,   // the handler ran
  kDeferred,  // no handler yet: the first one set runs for it
  kDefault,   // the handler was emptied again: the process should end now
};

// Runs the current handler on the calling thread, or notes the request.
TerminationOutcome deliver_termination_request();

}  // namespace corvane::app_platform
