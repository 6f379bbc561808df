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

/**
 * Reconnect attempts after a lost connection that are counted out to the
 * user ("Reconnecting… (n/6)"). After the last one the user is told and
 * offered "Retry connection", but the page keeps trying, quietly, for as
 * long as it is open: a computer left on to be helped later must come back
 * by itself after a long outage or a restart of the service.
 */
export const MAX_RECONNECT_ATTEMPTS = 6;

const RECONNECT_BASE_DELAY_MS = 1_000;
/** The longest wait between attempts: the service is found again within 30 s of its return. */
export const RECONNECT_MAX_DELAY_MS = 30_000;

/**
 * The wait before a reconnect attempt when `attemptsMade` have failed:
 * doubling from 1 s up to 30 s, spread by ±20 % so that many computers that
 * lost the service at once do not all come back in the same instant. The
 * spread never goes past 30 s: at the cap it lies below it, between 24 and
 * 30 s. `random` is in [0, 1).
 */
export function reconnectDelayMs(attemptsMade: number, random: number): number {
  const nominal = Math.min(RECONNECT_BASE_DELAY_MS * 2 ** attemptsMade, RECONNECT_MAX_DELAY_MS);
  const shortest = nominal * 0.8;
  const longest = Math.min(nominal * 1.2, RECONNECT_MAX_DELAY_MS);
  return Math.round(shortest + (longest - shortest) * random);
}
