#include "server/state/ice_servers.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include "protocol/protocol.h"
#include "server/wire/messages.h"

namespace corvane::signal {
namespace {

// The client takes at most 8 URLs per server and 8 servers.
constexpr std::size_t kUrlsPerServer = 8;

std::vector<std::vector<std::string>> groups_of(const std::vector<std::string>& urls) {
  std::vector<std::vector<std::string>> groups;
  for (std::size_t i = 0; i < urls.size(); i += kUrlsPerServer) {
    groups.emplace_back(
        urls.begin() + static_cast<std::ptrdiff_t>(i),
        urls.begin() + static_cast<std::ptrdiff_t>(std::min(urls.size(), i + kUrlsPerServer)));
  }
  return groups;
}

void append_urls(std::string& out, const std::vector<std::string>& urls) {
  out += "{\"urls\":[";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i) out.push_back(',');
    append_json_string(out, urls[i]);
  }
  out.push_back(']');
}

}  // namespace

std::string turn_password(std::string_view secret, std::string_view username) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), digest, &length);
  unsigned char encoded[64];
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  sodium_memzero(digest, sizeof digest);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

std::expected<IceServers, std::string> IceServers::create(IceSettings settings) {
  for (const auto& url : settings.stun_urls) {
    if (!(url.starts_with("stun:") || url.starts_with("stuns:")) || !is_valid_ice_url(url)) {
      return std::unexpected("invalid STUN URL: " + url);
    }
  }
  for (const auto& url : settings.turn_urls) {
    if (!(url.starts_with("turn:") || url.starts_with("turns:")) || !is_valid_ice_url(url)) {
      return std::unexpected("invalid TURN URL: " + url);
    }
  }
  if (!settings.turn_urls.empty() && settings.turn_secret.empty()) {
    return std::unexpected("TURN URLs need a shared secret (turn-secret-file)");
  }
  if (settings.turn_ttl.count() <= 0 || settings.turn_ttl > std::chrono::days(30)) {
    return std::unexpected("turn-ttl must be between 1 second and 30 days");
  }
  IceServers servers;
  servers.stun_groups_ = groups_of(settings.stun_urls);
  servers.turn_groups_ = groups_of(settings.turn_urls);
  servers.secret_ = std::move(settings.turn_secret);
  sodium_memzero(settings.turn_secret.data(), settings.turn_secret.size());
  servers.ttl_ = settings.turn_ttl;

  // The list exactly as a device will receive it, through the client's
  // own check.
  std::vector<SignalingIceServer> sample;
  const std::string fingerprint(64, 'f');
  const std::int64_t expiry = 4'000'000'000;
  for (const auto& group : servers.stun_groups_) sample.push_back({group, {}, {}, {}});
  for (const auto& group : servers.turn_groups_) {
    const std::string user = std::to_string(expiry) + ":" + fingerprint;
    sample.push_back(
        {group, user, turn_password(servers.secret_, user), static_cast<std::uint64_t>(expiry)});
  }
  if (!check_ice_servers(sample)) {
    return std::unexpected(
        "the ICE server list breaks the client's rules (at most 8 servers of 8 URLs)");
  }
  return servers;
}

IceServers::IceServers(IceServers&& other) noexcept
    : stun_groups_(std::move(other.stun_groups_)),
      turn_groups_(std::move(other.turn_groups_)),
      secret_(std::move(other.secret_)),
      ttl_(other.ttl_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

IceServers::~IceServers() { sodium_memzero(secret_.data(), secret_.size()); }

std::string IceServers::json_for(std::string_view fingerprint, std::int64_t now_unix) const {
  std::string out = "[";
  bool first = true;
  for (const auto& group : stun_groups_) {
    if (!first) out.push_back(',');
    first = false;
    append_urls(out, group);
    out.push_back('}');
  }
  if (!turn_groups_.empty()) {
    const std::int64_t expiry = now_unix + ttl_.count();
    const std::string user = std::to_string(expiry) + ":" + std::string(fingerprint);
    std::string password = turn_password(secret_, user);
    for (const auto& group : turn_groups_) {
      if (!first) out.push_back(',');
      first = false;
      append_urls(out, group);
      out += ",\"username\":";
      append_json_string(out, user);
      out += ",\"credential\":";
      append_json_string(out, password);
      out += ",\"expiresAt\":" + std::to_string(expiry) + "}";
    }
    sodium_memzero(password.data(), password.size());
  }
  out.push_back(']');
  return out;
}

}  // namespace corvane::signal
