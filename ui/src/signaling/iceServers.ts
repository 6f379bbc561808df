// The ICE server list a new peer connection uses: the servers the signaling
// service handed out for this device, checked again here because they go
// straight into RTCPeerConnection, followed by this build's STUN entry.

import { DEFAULT_STUN_SERVER } from "./config";

export const TOO_MANY_ICE_SERVERS_TEXT = "The signaling service returned too many ICE servers.";
export const INVALID_ICE_SERVERS_TEXT =
  "The signaling service returned invalid ICE server configuration.";

const MAX_SERVERS = 8;
const MAX_URLS_PER_SERVER = 8;
const MAX_URL_LENGTH = 512;
const MAX_USERNAME_LENGTH = 256;
const MAX_CREDENTIAL_LENGTH = 1024;
const ICE_URL_SCHEME = /^(stun|stuns|turn|turns):/i;
const TURN_URL_SCHEME = /^turns?:/i;

/** Length in characters (code points), not UTF-16 units. */
function characters(text: string): number {
  return [...text].length;
}

/** A present text: absent and null values (and an empty text) count as missing. */
function optionalText(value: unknown): string | undefined {
  if (value === undefined || value === null || value === "") return undefined;
  if (typeof value !== "string") throw new Error(INVALID_ICE_SERVERS_TEXT);
  return value;
}

function checkedServer(entry: unknown): RTCIceServer {
  if (typeof entry !== "object" || entry === null) throw new Error(INVALID_ICE_SERVERS_TEXT);
  const { urls: rawUrls, username: rawUsername, credential: rawCredential } = entry as Record<
    string,
    unknown
  >;
  const urls = typeof rawUrls === "string" ? [rawUrls] : rawUrls;
  if (
    !Array.isArray(urls) ||
    urls.length === 0 ||
    urls.length > MAX_URLS_PER_SERVER ||
    !urls.every(
      (url): url is string =>
        typeof url === "string" &&
        characters(url) <= MAX_URL_LENGTH &&
        ICE_URL_SCHEME.test(url) &&
        !/\s/.test(url),
    )
  ) {
    throw new Error(INVALID_ICE_SERVERS_TEXT);
  }
  const username = optionalText(rawUsername);
  const credential = optionalText(rawCredential);
  if (urls.some((url) => TURN_URL_SCHEME.test(url)) && (!username || !credential)) {
    throw new Error(INVALID_ICE_SERVERS_TEXT);
  }
  if (
    (username !== undefined && characters(username) > MAX_USERNAME_LENGTH) ||
    (credential !== undefined && characters(credential) > MAX_CREDENTIAL_LENGTH)
  ) {
    throw new Error(INVALID_ICE_SERVERS_TEXT);
  }
  // Only what RTCPeerConnection needs; the rest (such as expiresAt) stays behind.
  return username !== undefined && credential !== undefined
    ? { urls: [...urls], username, credential }
    : { urls: [...urls] };
}

/**
 * Builds the list from a connection's `iceServers` (absent counts as empty).
 * Throws an Error with the refusal text when the service's list is not
 * acceptable; the caller treats that as a failed connection.
 */
export function buildIceServerList(iceServers: unknown): RTCIceServer[] {
  const servers = iceServers === undefined || iceServers === null ? [] : iceServers;
  if (!Array.isArray(servers)) throw new Error(INVALID_ICE_SERVERS_TEXT);
  if (servers.length > MAX_SERVERS) throw new Error(TOO_MANY_ICE_SERVERS_TEXT);
  const checked = servers.map(checkedServer);
  return [...checked, { ...DEFAULT_STUN_SERVER, urls: [...(DEFAULT_STUN_SERVER.urls as string[])] }];
}
