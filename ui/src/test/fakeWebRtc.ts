// An RTCPeerConnection-like fake and its companions (data channel, sender,
// ICE candidate), plus a builder for WebRTC statistics reports. A test
// drives the connection's life itself: it sets states (which fire the
// events a browser fires), announces channels and candidates, and decides
// which calls fail.
//
//   const rtc = fakeWebRtc();                // rtc.api is a WebRtcApi
//   ...the code under test creates a connection...
//   const peer = rtc.lastPeer();
//   peer.setIceConnectionState("connected");

import type { WebRtcApi } from "../session/webrtc";
import { FakeMediaStream, type FakeMediaStreamTrack } from "./fakeMedia";

type Method =
  | "setRemoteDescription"
  | "setLocalDescription"
  | "createAnswer"
  | "createOffer"
  | "addIceCandidate"
  | "getStats";

export class FakeIceCandidate {
  constructor(private readonly init: RTCIceCandidateInit) {}
  get candidate(): string {
    return this.init.candidate ?? "";
  }
  toJSON(): RTCIceCandidateInit {
    return { ...this.init };
  }
}

export class FakeDataChannel extends EventTarget {
  readyState: RTCDataChannelState = "connecting";
  bufferedAmount = 0;
  bufferedAmountLowThreshold = 0;
  binaryType: BinaryType = "arraybuffer";
  /** The text frames sent so far. */
  readonly sent: string[] = [];
  /** Every frame sent so far, text and binary (copied), in order. */
  readonly frames: (string | Uint8Array)[] = [];
  /** When set, binary frames stay queued (bufferedAmount grows) until drain(). */
  holdsBinary = false;
  closed = false;

  constructor(
    readonly label: string,
    readonly init: RTCDataChannelInit = {},
  ) {
    super();
  }

  send(data: string | ArrayBuffer | ArrayBufferView): void {
    if (this.readyState !== "open") throw new DOMException("not open", "InvalidStateError");
    if (typeof data === "string") {
      this.sent.push(data);
      this.frames.push(data);
      return;
    }
    const bytes = ArrayBuffer.isView(data)
      ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength).slice()
      : new Uint8Array(data).slice();
    this.frames.push(bytes);
    if (this.holdsBinary) this.bufferedAmount += bytes.length;
  }

  /** The binary frames sent so far. */
  binaryFrames(): Uint8Array[] {
    return this.frames.filter((frame): frame is Uint8Array => typeof frame !== "string");
  }

  /**
   * The network took `bytes` of the queue (all of it by default); like the
   * browser, "bufferedamountlow" fires when the queue falls to the threshold.
   */
  drain(bytes = this.bufferedAmount): void {
    const before = this.bufferedAmount;
    this.bufferedAmount = Math.max(0, before - bytes);
    if (before > this.bufferedAmountLowThreshold && this.bufferedAmount <= this.bufferedAmountLowThreshold) {
      this.dispatchEvent(new Event("bufferedamountlow"));
    }
  }

  /** The messages sent so far, parsed. */
  sentMessages(): unknown[] {
    return this.sent.map((text) => JSON.parse(text));
  }

  close(): void {
    this.closed = true;
    this.readyState = "closed";
  }

  open(): void {
    this.readyState = "open";
    this.dispatchEvent(new Event("open"));
  }

  receive(data: unknown): void {
    this.dispatchEvent(new MessageEvent("message", { data }));
  }

  /** The other side closed it. */
  remoteClose(): void {
    this.readyState = "closed";
    this.dispatchEvent(new Event("close"));
  }
}

export class FakeRtpSender {
  /** Every parameter set written, in order. */
  readonly written: RTCRtpSendParameters[] = [];
  setParametersFailure: unknown = undefined;
  replaceTrackFailure: unknown = undefined;

  constructor(
    public track: FakeMediaStreamTrack | null,
    private parameters: RTCRtpSendParameters = {
      encodings: [{}],
      transactionId: "t",
      codecs: [],
      headerExtensions: [],
      rtcp: {},
    },
  ) {}

  /** Like the browser: a fresh copy each time. */
  getParameters(): RTCRtpSendParameters {
    return structuredClone(this.parameters);
  }

  async setParameters(parameters: RTCRtpSendParameters): Promise<void> {
    if (this.setParametersFailure !== undefined) throw this.setParametersFailure;
    this.parameters = structuredClone(parameters);
    this.written.push(structuredClone(parameters));
  }

  /** Like the browser: the same sender, encodings and all, sends the new track. */
  async replaceTrack(track: FakeMediaStreamTrack | null): Promise<void> {
    if (this.replaceTrackFailure !== undefined) throw this.replaceTrackFailure;
    this.track = track;
  }

  /** The first encoding as it stands now. */
  encoding(): RTCRtpEncodingParameters | undefined {
    return this.parameters.encodings[0];
  }
}

export class FakePeerConnection extends EventTarget {
  connectionState: RTCPeerConnectionState = "new";
  iceConnectionState: RTCIceConnectionState = "new";
  iceGatheringState: RTCIceGatheringState = "new";
  signalingState: RTCSignalingState = "stable";
  remoteDescription: RTCSessionDescriptionInit | null = null;
  localDescription: RTCSessionDescriptionInit | null = null;
  readonly senders: FakeRtpSender[] = [];
  readonly addedCandidates: RTCIceCandidateInit[] = [];
  readonly channels: FakeDataChannel[] = [];
  readonly transceivers: { kind: string; init?: RTCRtpTransceiverInit }[] = [];
  closed = false;
  /** A call of these methods rejects with the value given. */
  readonly failures: Partial<Record<Method, unknown>> = {};
  answerSdp: string | undefined = "v=0\r\nanswer";
  offerSdp: string | undefined = "v=0\r\noffer";
  /** What getStats resolves to; replace with a function to control timing. */
  stats: () => Promise<Map<string, unknown>> = async () => new Map();

  constructor(readonly configuration: RTCConfiguration) {
    super();
  }

  private check(method: Method): void {
    if (method in this.failures) throw this.failures[method];
  }

  async setRemoteDescription(description: RTCSessionDescriptionInit): Promise<void> {
    this.check("setRemoteDescription");
    this.remoteDescription = description;
  }

  async setLocalDescription(description: RTCSessionDescriptionInit): Promise<void> {
    this.check("setLocalDescription");
    this.localDescription = description;
  }

  async createAnswer(): Promise<RTCSessionDescriptionInit> {
    this.check("createAnswer");
    return { type: "answer", sdp: this.answerSdp };
  }

  async createOffer(options?: RTCOfferOptions): Promise<RTCSessionDescriptionInit> {
    this.check("createOffer");
    void options;
    return { type: "offer", sdp: this.offerSdp };
  }

  async addIceCandidate(candidate: RTCIceCandidateInit): Promise<void> {
    this.check("addIceCandidate");
    this.addedCandidates.push(candidate);
  }

  addTrack(track: FakeMediaStreamTrack, ...streams: unknown[]): FakeRtpSender {
    void streams;
    const sender = new FakeRtpSender(track);
    this.senders.push(sender);
    return sender;
  }

  getSenders(): FakeRtpSender[] {
    return [...this.senders];
  }

  addTransceiver(kind: string, init?: RTCRtpTransceiverInit): void {
    this.transceivers.push({ kind, init });
  }

  createDataChannel(label: string, init?: RTCDataChannelInit): FakeDataChannel {
    const channel = new FakeDataChannel(label, init);
    this.channels.push(channel);
    return channel;
  }

  async getStats(): Promise<Map<string, unknown>> {
    this.check("getStats");
    return this.stats();
  }

  close(): void {
    this.closed = true;
    this.connectionState = "closed";
    this.signalingState = "closed";
  }

  // --- what a test does to it ------------------------------------------------

  setConnectionState(state: RTCPeerConnectionState): void {
    this.connectionState = state;
    this.dispatchEvent(new Event("connectionstatechange"));
  }

  setIceConnectionState(state: RTCIceConnectionState): void {
    this.iceConnectionState = state;
    this.dispatchEvent(new Event("iceconnectionstatechange"));
  }

  /** A local candidate was gathered (null: gathering finished). */
  gather(candidate: RTCIceCandidateInit | null): void {
    const event = Object.assign(new Event("icecandidate"), {
      candidate: candidate ? new FakeIceCandidate(candidate) : null,
    });
    this.dispatchEvent(event);
  }

  /** The viewer's channel arrived. */
  announceChannel(channel: FakeDataChannel): void {
    this.dispatchEvent(Object.assign(new Event("datachannel"), { channel }));
  }

  /** A remote track arrived, with or without a stream; answers its receiver. */
  receiveTrack(
    track: FakeMediaStreamTrack,
    streams: FakeMediaStream[] = [],
  ): { track: FakeMediaStreamTrack; jitterBufferTarget: number | null } {
    const receiver = { track, jitterBufferTarget: null as number | null };
    this.dispatchEvent(Object.assign(new Event("track"), { track, streams, receiver }));
    return receiver;
  }
}

export interface FakeWebRtc {
  api: WebRtcApi;
  peers: FakePeerConnection[];
  /** The most recently created connection; fails the test if none was. */
  lastPeer(): FakePeerConnection;
  /** The monotonic clock the code reads, in ms. */
  clock: { now: number };
}

export function fakeWebRtc(): FakeWebRtc {
  const peers: FakePeerConnection[] = [];
  const clock = { now: 0 };
  return {
    peers,
    clock,
    lastPeer() {
      const peer = peers.at(-1);
      if (!peer) throw new Error("no peer connection was created");
      return peer;
    },
    api: {
      createPeerConnection: (configuration) => {
        const peer = new FakePeerConnection(configuration);
        peers.push(peer);
        return peer as unknown as RTCPeerConnection;
      },
      createMediaStream: (tracks) =>
        new FakeMediaStream(tracks as unknown as FakeMediaStreamTrack[]) as unknown as MediaStream,
      now: () => clock.now,
    },
  };
}

// --- statistics reports ------------------------------------------------------

export type StatsEntry = { id: string; type: string } & Record<string, unknown>;

/** A report as getStats returns it: entries by id, in the order given. */
export function statsReport(...entries: StatsEntry[]): Map<string, StatsEntry> {
  return new Map(entries.map((entry) => [entry.id, entry]));
}

let statsIds = 0;
const entry = (type: string, fields: Record<string, unknown>): StatsEntry => ({
  id: `${type}-${++statsIds}`,
  type,
  ...fields,
});

export const stats = {
  outboundVideo: (fields: Record<string, unknown> = {}) => entry("outbound-rtp", { kind: "video", ...fields }),
  inboundVideo: (fields: Record<string, unknown> = {}) => entry("inbound-rtp", { kind: "video", ...fields }),
  remoteInboundVideo: (fields: Record<string, unknown> = {}) =>
    entry("remote-inbound-rtp", { kind: "video", ...fields }),
  pair: (fields: Record<string, unknown> = {}) => entry("candidate-pair", fields),
  transport: (fields: Record<string, unknown> = {}) => entry("transport", fields),
  local: (fields: Record<string, unknown> = {}) => entry("local-candidate", fields),
  remote: (fields: Record<string, unknown> = {}) => entry("remote-candidate", fields),
};

/**
 * A sending host's report with a selected pair: `lossPercent` and `rttMs`
 * as the adaptation reads them (null leaves the value out).
 */
export function hostReport(lossPercent: number | null, rttMs: number | null): Map<string, StatsEntry> {
  const pair = stats.pair({
    state: "succeeded",
    nominated: true,
    ...(rttMs === null ? {} : { currentRoundTripTime: rttMs / 1000 }),
  });
  return statsReport(
    stats.outboundVideo({ bytesSent: 1000, framesSent: 10 }),
    stats.remoteInboundVideo(lossPercent === null ? {} : { fractionLost: lossPercent / 100 }),
    pair,
  );
}

/** An offer as the viewer makes it: receive-only video and the control channel. */
export const VIEWER_OFFER_SDP = [
  "v=0",
  "o=- 4611 2 IN IP4 127.0.0.1",
  "s=-",
  "t=0 0",
  "a=group:BUNDLE 0 1",
  "m=video 9 UDP/TLS/RTP/SAVPF 96",
  "c=IN IP4 0.0.0.0",
  "a=mid:0",
  "a=recvonly",
  "a=rtpmap:96 VP8/90000",
  "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
  "c=IN IP4 0.0.0.0",
  "a=mid:1",
  "a=sctp-port:5000",
  "",
].join("\r\n");
