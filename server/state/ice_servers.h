// The ICE servers every device receives at login: the configured STUN URLs
// and, when TURN is configured, the TURN URLs with a credential minted for
// this device in coturn's REST-API scheme (use-auth-secret): user name
// "{expiry}:{fingerprint}", password base64(HMAC-SHA1(secret, user name)).
// The shared secret never leaves this object and is wiped with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::signal {

struct IceSettings {
  std::vector<std::string> stun_urls;
  std::vector<std::string> turn_urls;
  std::string turn_secret;
  std::chrono::seconds turn_ttl = std::chrono::hours(24);
};

class IceServers {
 public:
  // Checks every URL against the client's rule and the whole list against
  // the client's limits, with a credential as it would be minted; the
  // service refuses to start with a list that clients would refuse.
  static std::expected<IceServers, std::string> create(IceSettings settings);

  IceServers(IceServers&& other) noexcept;
  IceServers& operator=(IceServers&&) = delete;
  IceServers(const IceServers&) = delete;
  ~IceServers();

  // The "iceServers" array for a login at `now_unix`.
  std::string json_for(std::string_view fingerprint, std::int64_t now_unix) const;

 private:
  IceServers() = default;

  std::vector<std::vector<std::string>> stun_groups_;
  std::vector<std::vector<std::string>> turn_groups_;
  std::string secret_;
  std::chrono::seconds ttl_{};
};

// coturn's REST-API password for `username`.
std::string turn_password(std::string_view secret, std::string_view username);

}  // namespace corvane::signal
