// The bridge's same-user check on Linux: the owner of the peer's socket
// as the kernel lists it.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/bridge_server.h"

namespace corvane {

bool peer_is_same_user(std::uint16_t local_port, std::uint16_t peer_port) {
  // In /proc/net/tcp the peer's socket is the line whose local address is
  // the peer's port and whose remote address is our port; column 8 is the
  // owner's uid.
  char local_hex[8];
  char peer_hex[8];
  std::snprintf(local_hex, sizeof local_hex, ":%04X", local_port);
  std::snprintf(peer_hex, sizeof peer_hex, ":%04X", peer_port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // header
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      long uid = -1;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid;
      if (!fields) continue;
      if (local.ends_with(peer_hex) && remote.ends_with(local_hex)) {
        return uid == static_cast<long>(getuid());
      }
    }
  }
  return false;
}

}  // namespace corvane
