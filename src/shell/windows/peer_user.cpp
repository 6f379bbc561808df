// The bridge's same-user check on Windows: the process that owns the peer's
// end of the loopback connection (from the TCP table) must run as the same
// user as this process, compared by the users' security identifiers.
// Another user's process, or one whose owner cannot be read, is refused.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "shell/windows/peer_user.h"

#include "shell/bridge_server.h"

namespace corvane {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The process owning the established connection whose own end is the
// peer's address and port and whose other end is ours; all four must
// match, or another user's socket from another loopback address with our
// port as its source port would be taken for our own accepted socket.
template <typename Table, typename Row>
std::optional<DWORD> owner_in(ULONG family, const BridgeConnection& connection,
                              bool (*matches)(const Row&, const BridgeConnection&)) {
  std::vector<BYTE> buffer;
  DWORD size = 0;
  DWORD status = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the two calls: try again with its new size.
  for (int attempt = 0; attempt < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size);
    status = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                                 TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (status != NO_ERROR) return std::nullopt;
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  std::optional<DWORD> owner;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const Row& row = table->table[i];
    if (row.dwState != MIB_TCP_STATE_ESTAB ||
        ntohs(static_cast<u_short>(row.dwLocalPort)) != connection.peer_port ||
        ntohs(static_cast<u_short>(row.dwRemotePort)) != connection.local_port ||
        !matches(row, connection)) {
      continue;
    }
    // Two rows for one connection would leave the owner a guess.
    if (owner && *owner != row.dwOwningPid) return DWORD{0};
    owner = row.dwOwningPid;
  }
  return owner;
}

bool same_address(DWORD address, const std::array<unsigned char, 4>& expected) {
  // The table keeps addresses in network byte order, as they travel.
  return std::memcmp(&address, expected.data(), expected.size()) == 0;
}

bool matches4(const MIB_TCPROW_OWNER_PID& row, const BridgeConnection& connection) {
  return same_address(row.dwLocalAddr, connection.peer_address) &&
         same_address(row.dwRemoteAddr, connection.local_address);
}

// A dual-stack socket lists an IPv4 peer as ::ffff:a.b.c.d.
bool same_mapped_address(const UCHAR (&address)[16], const std::array<unsigned char, 4>& expected) {
  static constexpr UCHAR kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(address, address + 12, kMappedPrefix) &&
         std::equal(address + 12, address + 16, expected.begin());
}

bool matches6(const MIB_TCP6ROW_OWNER_PID& row, const BridgeConnection& connection) {
  return same_mapped_address(row.ucLocalAddr, connection.peer_address) &&
         same_mapped_address(row.ucRemoteAddr, connection.local_address);
}

}  // namespace

std::optional<std::vector<BYTE>> process_user_sid(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
  Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(raw, TokenUser, buffer.data(), size, &size)) return std::nullopt;
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(sid)) return std::nullopt;
  const auto* bytes = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

std::optional<DWORD> loopback_connection_owner(const BridgeConnection& connection) {
  auto pid = owner_in<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(AF_INET, connection, matches4);
  if (pid) return pid;
  return owner_in<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(AF_INET6, connection, matches6);
}

bool process_is_same_user(DWORD pid) {
  // A process we may not even query (another user's, an elevated one) is
  // not ours to serve.
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  const auto ours = process_user_sid(GetCurrentProcess());
  const auto theirs = process_user_sid(process.get());
  return ours && theirs && *ours == *theirs;
}

bool peer_is_same_user(const BridgeConnection& connection) {
  const auto owner = loopback_connection_owner(connection);
  return owner && *owner != 0 && process_is_same_user(*owner);
}

}  // namespace corvane
