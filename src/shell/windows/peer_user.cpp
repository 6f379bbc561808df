// The bridge's same-user check on Windows: the process that owns the peer's
// end of the loopback connection (from the TCP table) must run as the same
// user as this process, compared by the users' security identifiers.
// Another user's process, or one whose owner cannot be read, is refused.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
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

// The process owning the IPv4 or IPv6 connection from `peer_port` to
// `local_port` on loopback.
template <typename Table, typename Row>
std::optional<DWORD> owner_in(ULONG family, std::uint16_t local_port, std::uint16_t peer_port,
                              bool (*loopback)(const Row&)) {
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
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const Row& row = table->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) == peer_port &&
        ntohs(static_cast<u_short>(row.dwRemotePort)) == local_port && loopback(row)) {
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

bool loopback4(const MIB_TCPROW_OWNER_PID& row) {
  return (ntohl(row.dwLocalAddr) >> 24) == 127 && (ntohl(row.dwRemoteAddr) >> 24) == 127;
}

bool loopback6(const MIB_TCP6ROW_OWNER_PID& row) {
  static constexpr UCHAR kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(row.ucLocalAddr, row.ucLocalAddr + 16, kLoopback) &&
         std::equal(row.ucRemoteAddr, row.ucRemoteAddr + 16, kLoopback);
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

std::optional<DWORD> loopback_connection_owner(std::uint16_t local_port, std::uint16_t peer_port) {
  auto pid = owner_in<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(AF_INET, local_port, peer_port,
                                                                   loopback4);
  if (pid) return pid;
  return owner_in<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(AF_INET6, local_port, peer_port,
                                                                  loopback6);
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

bool peer_is_same_user(std::uint16_t local_port, std::uint16_t peer_port) {
  const auto owner = loopback_connection_owner(local_port, peer_port);
  return owner && *owner != 0 && process_is_same_user(*owner);
}

}  // namespace corvane
