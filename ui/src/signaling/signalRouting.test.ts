import { describe, expect, it } from "vitest";
import { readSignalingMessage, signalingErrorOutcome } from "./signalRouting";
import { HOST, RID } from "../test/fixtures";

describe("readSignalingMessage", () => {
  it.each([
    ["an error with a code", { type: "error", code: "rate-limited" }, { kind: "error", code: "rate-limited" }],
    [
      "a relay",
      { type: "relay", fromFingerprint: HOST, message: { type: "offer", requestId: RID, sdp: "v=0" } },
      { kind: "relay", fromFingerprint: HOST, message: { type: "offer", requestId: RID, sdp: "v=0" } },
    ],
  ])("reads %s", (_name, payload, expected) => {
    expect(readSignalingMessage(payload)).toEqual(expected);
  });

  it.each([
    ["an error without a code", { type: "error" }],
    ["a pairing message", { type: "pairing-code", requestId: RID, code: "12345678" }],
    ["a relay without a sender", { type: "relay", message: { type: "offer" } }],
    ["a relay with an empty sender", { type: "relay", fromFingerprint: "", message: { type: "offer" } }],
    ["a relay without a message", { type: "relay", fromFingerprint: HOST }],
    ["a relay whose message has no type", { type: "relay", fromFingerprint: HOST, message: { requestId: RID } }],
    ["an array", [{ type: "error", code: "x" }]],
    ["a text", "relay"],
  ])("ignores %s", (_name, payload) => {
    expect(readSignalingMessage(payload)).toBeNull();
  });
});

describe("signaling error table", () => {
  it.each([
    [
      "peer-unavailable",
      true,
      "status",
      "The request did not reach the other computer because it is not connected to the secure service. Reconnect that computer, then try again.",
    ],
    [
      "peer-unavailable",
      false,
      "error",
      "The signaling service could not reach the other computer. Check that both apps are connected.",
    ],
    ["rate-limited", true, "status", "Too many signaling requests were sent. Wait a moment, then try again."],
    ["rate-limited", false, "status", "Too many signaling requests were sent. Wait a moment, then try again."],
    [
      "temporarily-unavailable",
      true,
      "status",
      "The signaling service could not deliver the request right now. Check both connections and try again.",
    ],
    [
      "temporarily-unavailable",
      false,
      "status",
      "The signaling service could not deliver the request right now. Check both connections and try again.",
    ],
    [
      "invalid-message",
      true,
      "status",
      "The signaling service rejected the request (invalid-message). Check both app connections and try again.",
    ],
    ["invalid-message", false, "error", "The signaling service rejected a message: invalid-message."],
  ] as const)("%s with a request waiting: %s", (code, waiting, variant, text) => {
    expect(signalingErrorOutcome(code, waiting)).toEqual({ cancelRequest: waiting, variant, text });
  });
});
