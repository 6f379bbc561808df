// The trusted computers as the core reports them, and what each one's
// connect button says given the remote session and the waiting access
// request.

import { isRecord } from "../shared/errorText";

/** A trusted-device registry entry (the list uses the name and the fingerprint). */
export interface TrustedDevice {
  displayName: string;
  publicKey: string;
  fingerprint: string;
}

/** The list from `get_trusted_devices`, `revoke_trusted_device` or "trusted-devices-updated"; null when malformed. */
export function readTrustedDevices(value: unknown): TrustedDevice[] | null {
  if (!Array.isArray(value)) return null;
  const devices: TrustedDevice[] = [];
  for (const entry of value) {
    if (!isRecord(entry)) return null;
    const { displayName, publicKey, fingerprint } = entry;
    if (typeof displayName !== "string" || typeof fingerprint !== "string" || fingerprint === "") return null;
    devices.push({ displayName, publicKey: typeof publicKey === "string" ? publicKey : "", fingerprint });
  }
  return devices;
}

/**
 * What the list needs from the remote session code. The viewer flow keeps
 * these values and hands them to TrustedComputers as they change.
 */
export interface ViewerRequestState {
  /**
   * The current remote session, host or viewer, or null when there is none
   * (exactly when the panel's peer label is empty).
   */
  session: {
    /** The session's peer: the host's fingerprint (viewer) or the requester's (host). */
    fingerprint: string;
    /**
     * The peer connection's `connectionState` is "connected" and its
     * `iceConnectionState` is "connected" or "completed".
     */
    connected: boolean;
  } | null;
  /** The fingerprint of the access request that waits for the host's decision, or null. */
  pendingFingerprint: string | null;
}

export const NO_SESSION: ViewerRequestState = { session: null, pendingFingerprint: null };

export interface ConnectButton {
  text: string;
  label: string;
  connected: boolean;
}

const sameDevice = (a: string, b: string) => a.trim().toLowerCase() === b.trim().toLowerCase();

/** The connect button of one device: the first state that applies. */
export function connectButton(device: TrustedDevice, state: ViewerRequestState): ConnectButton {
  const name = device.displayName;
  const { session, pendingFingerprint } = state;
  if (session && sameDevice(session.fingerprint, device.fingerprint)) {
    return session.connected
      ? { text: "Connected", label: `Connected to ${name}`, connected: true }
      : { text: "Connecting…", label: `Connecting to ${name}`, connected: false };
  }
  if (pendingFingerprint !== null && sameDevice(pendingFingerprint, device.fingerprint)) {
    return { text: "Waiting for host…", label: `Connecting to ${name}`, connected: false };
  }
  return { text: "Connect", label: `Connect to ${name}`, connected: false };
}

/** The parts of a session snapshot that the connect buttons depend on. */
export interface SessionSnapshotLike {
  session: {
    fingerprint: string;
    connectionState: RTCPeerConnectionState | null;
    iceConnectionState: RTCIceConnectionState | null;
  } | null;
  pendingRequest: { fingerprint: string } | null;
}

/** The list's state from a session snapshot. */
export function viewerRequestState(snapshot: SessionSnapshotLike): ViewerRequestState {
  const { session, pendingRequest } = snapshot;
  return {
    session: session && {
      fingerprint: session.fingerprint,
      connected:
        session.connectionState === "connected" &&
        (session.iceConnectionState === "connected" || session.iceConnectionState === "completed"),
    },
    pendingFingerprint: pendingRequest?.fingerprint ?? null,
  };
}
