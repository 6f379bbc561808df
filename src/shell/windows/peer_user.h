// Who runs a process on Windows, and the two halves of the bridge's
// same-user check (see peer_is_same_user in shell/bridge_server.h).
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "shell/bridge_server.h"

namespace corvane {

// The user SID of `process`'s token, as bytes; nullopt when it cannot be
// read.
std::optional<std::vector<BYTE>> process_user_sid(HANDLE process);

// The process that owns the peer's end of `connection` as the TCP table
// lists it; nullopt when there is no such connection. The table may leave
// the owner out (0: Wine does), and 0 also stands for two rows naming
// different owners.
std::optional<DWORD> loopback_connection_owner(const BridgeConnection& connection);

// Whether process `pid` runs as the user running this process (the user
// SIDs of both tokens compared); false when either cannot be read.
bool process_is_same_user(DWORD pid);

}  // namespace corvane
