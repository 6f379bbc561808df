// How long a viewer whose request came to nothing must wait before it may
// ask again. Each request that reaches the user raises a dialog, a sound
// and a flashing window; a paired device that was turned down (or whose
// request lapsed, or came while the host was busy) must not be able to do
// that again at once and without end. Its further requests are refused as
// busy for a wait that doubles with every such outcome, and that an
// approval clears.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace corvane {

class RequestBackoff {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A first refusal costs a short pause that a person retrying does not
  // mind; repeated ones grow to a wait no dialog flood survives.
  static constexpr std::chrono::seconds kFirstWait{10};
  static constexpr std::chrono::seconds kLongestWait{300};
  // After this long without a new refusal a device starts again at
  // kFirstWait.
  static constexpr std::chrono::seconds kMemory{600};

  // `fingerprint`'s request came to nothing at `now`: its wait starts (or,
  // within the memory, doubles).
  void refused(std::string_view fingerprint, TimePoint now);
  // The user approved `fingerprint`'s request: no wait any more.
  void approved(std::string_view fingerprint);
  // Whether `fingerprint` must still wait at `now`.
  bool waiting(std::string_view fingerprint, TimePoint now) const;

 private:
  struct Wait {
    TimePoint until;
    std::chrono::seconds length;
  };
  void forget_old(TimePoint now);

  std::map<std::string, Wait, std::less<>> waits_;  // by normalised fingerprint
};

}  // namespace corvane
