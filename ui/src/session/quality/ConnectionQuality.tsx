// The "Connection quality" block of the session panel: what the last
// statistics sample measured, the host's current sender caps, and the ICE
// details that help when a connection will not come up.

import type { SessionRole } from "../remoteSession";
import type { ConnectionStats } from "./connectionStats";

export interface ConnectionQualityProps {
  role: SessionRole;
  stats: ConnectionStats | null;
  /** The peer connection's states as of now (null before the host's first offer). */
  connectionState: RTCPeerConnectionState | null;
  iceConnectionState: RTCIceConnectionState | null;
  iceGatheringState: RTCIceGatheringState | null;
  /** Whether the service handed out a TURN relay. */
  turnConfigured: boolean;
  statsError: string;
  adaptationText: string;
}

const COLLECTING = "Collecting…";

/** A number with a fixed count of decimals, or "—" when there is none. */
export function formatNumber(value: number | null | undefined, decimals = 0): string {
  return typeof value === "number" && Number.isFinite(value) ? value.toFixed(decimals) : "—";
}

function Row({ label, value }: { label: string; value: string }) {
  return (
    <div className="quality-row">
      <dt>{label}</dt>
      <dd>{value}</dd>
    </div>
  );
}

export function ConnectionQuality({
  role,
  stats,
  connectionState,
  iceConnectionState,
  iceGatheringState,
  turnConfigured,
  statsError,
  adaptationText,
}: ConnectionQualityProps) {
  const heading = `${stats?.connectionState ?? connectionState ?? "negotiating"} · ICE ${iceConnectionState ?? "new"}`;
  const measured = (text: (s: ConnectionStats) => string) => (stats ? text(stats) : COLLECTING);
  const mediaPath =
    stats?.mediaPath ?? (turnConfigured ? "Negotiating…" : "Direct only; TURN not configured");
  const hosting = role === "host";
  // Before the first sample the role says which way the video goes.
  const sending = (stats?.direction ?? (hosting ? "send" : "receive")) === "send";

  return (
    <section className="quality" aria-label="Connection quality diagnostics">
      <div className="quality-heading">
        <h4 className="quality-title">Connection quality</h4>
        <span className="quality-state">{heading}</span>
      </div>
      <dl className="quality-grid">
        <Row label="Media path" value={mediaPath} />
        <Row
          label={sending ? "Video sent" : "Video received"}
          value={measured((s) => `${formatNumber(s.bitrateKbps)} kbps`)}
        />
        <Row label="Frame rate" value={measured((s) => `${formatNumber(s.frameRate)} fps`)} />
        <Row label="Packet loss" value={measured((s) => `${formatNumber(s.packetLossPercent, 1)}%`)} />
        <Row label="Round-trip time" value={measured((s) => `${formatNumber(s.roundTripMs)} ms`)} />
        {hosting && (
          <>
            <Row
              label="Sender target cap"
              value={measured((s) => `${formatNumber(s.bitrateCapKbps)} kbps`)}
            />
            <Row label="Sender frame cap" value={measured((s) => `${formatNumber(s.frameRateCap)} fps`)} />
            <Row
              label="Resolution scale"
              value={measured((s) => `${formatNumber(s.resolutionScale, 1)}×`)}
            />
          </>
        )}
      </dl>
      <p className="card-note">
        Estimated from WebRTC statistics. Host adjusts the video sender cap conservatively when
        congestion is measured.
      </p>
      <details className="security-details">
        <summary>ICE troubleshooting details</summary>
        <dl className="details-list">
          <Row
            label="Candidate gathering"
            value={stats?.iceGatheringState ?? iceGatheringState ?? "new"}
          />
          <Row label="Local candidate types" value={stats?.localCandidateSummary ?? COLLECTING} />
          <Row label="Remote candidate types" value={stats?.remoteCandidateSummary ?? "Waiting for peer…"} />
          <Row
            label="Candidate pair checks"
            value={stats?.candidatePairSummary ?? "Waiting for ICE checks…"}
          />
        </dl>
      </details>
      {statsError !== "" && (
        <p className="session-note">
          {statsError}
        </p>
      )}
      {adaptationText !== "" && (
        <p className="session-note">
          {adaptationText}
        </p>
      )}
    </section>
  );
}
