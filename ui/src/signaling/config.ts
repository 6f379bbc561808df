// The connection settings of this build (set by the deployment, see
// vite.config.ts) and the timing of the connection lifecycle.

/** The signaling service connected to at start and by "Retry connection". */
export const DEFAULT_SIGNAL_ENDPOINT: string = __CORVANE_SIGNAL_ENDPOINT__;

/** Always offered last, so a direct route can be found even without TURN. */
export const DEFAULT_STUN_SERVER: RTCIceServer = { urls: [...__CORVANE_STUN_URLS__] };

/**
 * Waits before calling connect again when the service still holds this
 * device's previous connection (a window closed moments ago): it lets go
 * within a few seconds. At most four connect calls in all.
 */
export const ALREADY_CONNECTED_RETRY_DELAYS_MS = [2_000, 5_000, 10_000] as const;

/** Automatic reconnects after a lost connection, before asking the user. */
export const MAX_RECONNECT_ATTEMPTS = 6;

const RECONNECT_BASE_DELAY_MS = 1_000;
const RECONNECT_MAX_DELAY_MS = 30_000;

/**
 * The wait before a reconnect attempt when `attemptsMade` have failed:
 * doubling from 1 s up to 30 s, spread by ±20 % so that many computers that
 * lost the service at once do not all come back in the same instant.
 * `random` is in [0, 1).
 */
export function reconnectDelayMs(attemptsMade: number, random: number): number {
  const nominal = Math.min(RECONNECT_BASE_DELAY_MS * 2 ** attemptsMade, RECONNECT_MAX_DELAY_MS);
  return Math.round(nominal * (0.8 + 0.4 * random));
}
