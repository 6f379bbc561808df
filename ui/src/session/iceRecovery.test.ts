import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  CHECKS_TOO_SLOW_TEXT,
  DEFAULT_RECOVERY_DELAY_MS,
  HOST_RECOVERY_WAIT_MS,
  iceRecovered,
  MAX_ICE_RESTARTS,
  RESTART_RETRY_MS,
  NEGOTIATION_NOT_STARTED_TEXT,
  NO_RESTART_OFFER_TEXT,
  NOT_READY_FOR_RESTART_TEXT,
  recoveringText,
  ViewerIceRecovery,
  windowTimers,
  type IceRecoveryState,
  type RestartablePeer,
} from "./iceRecovery";

/** A peer connection as far as a restart drives it; the host never answers. */
class FakePeer implements RestartablePeer {
  iceConnectionState: RTCIceConnectionState = "new";
  signalingState: RTCSignalingState = "stable";
  sdp: string | undefined = "v=0 restart-offer";
  /** What the peer was asked to do, in order. */
  steps: string[] = [];
  holdOffer: Promise<void> | null = null;

  async createOffer(options?: RTCOfferOptions): Promise<RTCSessionDescriptionInit> {
    this.steps.push(`createOffer ${JSON.stringify(options)}`);
    if (this.holdOffer) await this.holdOffer;
    return { type: "offer", sdp: this.sdp };
  }

  async setLocalDescription(description?: RTCLocalSessionDescriptionInit): Promise<void> {
    this.steps.push(`setLocalDescription ${description?.type}`);
    this.signalingState = description?.type === "rollback" ? "stable" : "have-local-offer";
  }
}

function setup() {
  const state: IceRecoveryState = {
    iceRestartPending: false,
    iceRestartAttempts: 0,
    iceRecoveryTimer: null,
    iceRestartInFlight: false,
  };
  const peer = new FakePeer();
  const log = { status: [] as string[], errors: [] as string[], offers: [] as string[], stops: 0 };
  const env = { current: true, sendFailure: null as string | null };
  const recovery: ViewerIceRecovery = new ViewerIceRecovery(state, {
    timers: windowTimers,
    isCurrent: () => env.current,
    peer: () => peer,
    sendOffer: async (sdp) => {
      if (env.sendFailure) throw env.sendFailure;
      log.offers.push(sdp);
    },
    setStatusLine: (text) => log.status.push(text),
    showErrorNotice: (text) => log.errors.push(text),
    stopSession: () => {
      // What stopSession does to this recovery: not current, timer cancelled.
      log.stops++;
      env.current = false;
      clearTimeout(state.iceRecoveryTimer as ReturnType<typeof setTimeout>);
      state.iceRecoveryTimer = null;
    },
  });
  return { state, peer, log, env, recovery };
}

const advance = (ms: number) => vi.advanceTimersByTimeAsync(ms);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("a restart that is not needed", () => {
  it.each<[string, (s: ReturnType<typeof setup>) => void]>([
    ["the connection recovered by itself", (s) => (s.peer.iceConnectionState = "connected")],
    ["the session has stopped", (s) => (s.env.current = false)],
  ])("does nothing when %s", async (_name, arrange) => {
    const s = setup();
    s.peer.iceConnectionState = "disconnected";
    arrange(s);
    await s.recovery.restart();
    await advance(60_000);
    expect(s.peer.steps).toEqual([]);
    expect(s.log.status).toEqual([]);
    expect(s.state.iceRestartAttempts).toBe(0);
  });
});

describe("a failed restart attempt", () => {
  it.each([
    [
      "the connection is mid-negotiation",
      (s: ReturnType<typeof setup>) => (s.peer.signalingState = "have-remote-offer"),
      NOT_READY_FOR_RESTART_TEXT,
    ],
    ["WebRTC gives an offer without SDP", (s: ReturnType<typeof setup>) => (s.peer.sdp = ""), NO_RESTART_OFFER_TEXT],
    [
      "the offer cannot be relayed",
      (s: ReturnType<typeof setup>) => (s.env.sendFailure = "signaling client is not connected"),
      "signaling client is not connected",
    ],
  ])("when %s, is reported and leaves the next attempt to the timer", async (_name, arrange, error) => {
    const s = setup();
    s.peer.iceConnectionState = "checking";
    arrange(s);
    await s.recovery.restart();
    expect(s.log.errors).toEqual([`Could not restart the media connection: ${error}`]);
    expect(s.log.offers).toEqual([]);
    expect(s.log.stops).toBe(0);
    expect(s.state.iceRestartInFlight).toBe(false);

    s.env.sendFailure = null;
    s.peer.sdp = "v=0 second";
    s.peer.signalingState = "stable";
    await advance(30_000);
    expect(s.log.offers).toEqual(["v=0 second"]);
    expect(s.log.status).toEqual([recoveringText(1), recoveringText(2)]);
  });

  it("stops quietly when the session ended while the offer was being made", async () => {
    const { peer, log, env, recovery } = setup();
    peer.iceConnectionState = "checking";
    let release!: () => void;
    peer.holdOffer = new Promise((resolve) => (release = resolve));
    const restart = recovery.restart();
    env.current = false;
    release();
    await restart;
    expect(peer.steps).toEqual(['createOffer {"iceRestart":true}']);
    expect(log.offers).toEqual([]);
    expect(log.errors).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("runs one restart at a time and keeps a single timer afterwards", async () => {
    const s = setup();
    const { peer, log, recovery } = s;
    peer.iceConnectionState = "checking";
    let release!: () => void;
    peer.holdOffer = new Promise((resolve) => (release = resolve));
    const first = recovery.restart();
    await recovery.restart();
    // ICE drops while the restart is being made and the session sets its 5 s recovery timer.
    peer.iceConnectionState = "disconnected";
    const { state } = s;
    state.iceRecoveryTimer = setTimeout(() => void recovery.restart(), 5_000);
    release();
    await first;
    expect(peer.steps.filter((step) => step.startsWith("createOffer"))).toHaveLength(1);
    expect(vi.getTimerCount()).toBe(1);

    await advance(29_999);
    expect(log.offers).toHaveLength(1);
    await advance(1);
    expect(log.offers).toHaveLength(2);
  });
});

describe("the check after the first offer", () => {
  it.each([
    ["new", NEGOTIATION_NOT_STARTED_TEXT],
    ["checking", CHECKS_TOO_SLOW_TEXT],
  ] as const)("with ICE still %s after 10 s, says so and restarts", async (iceState, text) => {
    const { peer, log, recovery } = setup();
    peer.iceConnectionState = iceState;
    peer.signalingState = "have-local-offer";
    recovery.armNegotiationCheck();
    await advance(9_999);
    expect(log.status).toEqual([]);
    await advance(1);
    expect(log.status).toEqual([text, recoveringText(1)]);
    expect(log.offers).toEqual(["v=0 restart-offer"]);
  });

  it("with ICE failed before the check fired, still restarts (its own recovery could not be scheduled)", async () => {
    const { peer, log, recovery } = setup();
    peer.iceConnectionState = "checking";
    recovery.armNegotiationCheck();
    await advance(3_000);
    peer.iceConnectionState = "failed";
    await advance(7_000);
    expect(log.status).toEqual([recoveringText(1)]);
    expect(log.offers).toHaveLength(1);
  });

  it("does nothing when ICE connected in time", async () => {
    const { peer, log, recovery } = setup();
    peer.iceConnectionState = "checking";
    recovery.armNegotiationCheck();
    peer.iceConnectionState = "connected";
    await advance(10_000);
    expect(log.status).toEqual([]);
    expect(peer.steps).toEqual([]);
  });

  it("is not armed when ICE is already connected", () => {
    const { peer, recovery } = setup();
    peer.iceConnectionState = "completed";
    recovery.armNegotiationCheck();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("the host's wait", () => {
  it("covers the viewer's whole recovery: the first restart after the delay and every retry wait", () => {
    expect(HOST_RECOVERY_WAIT_MS).toBe(DEFAULT_RECOVERY_DELAY_MS + MAX_ICE_RESTARTS * RESTART_RETRY_MS);
    expect(HOST_RECOVERY_WAIT_MS).toBe(95_000);
  });
});

describe("iceRecovered", () => {
  it("cancels the pending timer and starts the next outage afresh", () => {
    vi.useFakeTimers();
    try {
      const fired = vi.fn();
      const state: IceRecoveryState = {
        iceRestartPending: true,
        iceRestartAttempts: 2,
        iceRecoveryTimer: setTimeout(fired, 1_000),
        iceRestartInFlight: true,
      };
      iceRecovered(state);
      expect(state).toEqual({
        iceRestartPending: false,
        iceRestartAttempts: 0,
        iceRecoveryTimer: null,
        iceRestartInFlight: false,
      });
      vi.advanceTimersByTime(2_000);
      expect(fired).not.toHaveBeenCalled();
    } finally {
      vi.useRealTimers();
    }
  });
});
