import { describe, expect, it } from "vitest";
import { HOST, RID } from "../test/fixtures";
import { matchesSession } from "./relayMatching";
import { createRemoteSession } from "./remoteSession";
import type { RelayedMessage } from "../signaling/signalRouting";

describe("matchesSession", () => {
  const host = createRemoteSession({
    requestId: RID,
    fingerprint: HOST,
    displayName: "Studio PC",
    role: "host",
    iceServers: [],
  });
  const message = (fields: Partial<RelayedMessage>): RelayedMessage => ({ type: "offer", requestId: RID, ...fields });

  it.each([
    ["the same request and sender", HOST, message({}), undefined, true],
    ["a sender in capitals", HOST.toUpperCase(), message({}), undefined, true],
    ["the required role", HOST, message({}), "host" as const, true],
    ["another role", HOST, message({}), "viewer" as const, false],
    ["another sender", "cd".repeat(32), message({}), undefined, false],
    ["another request", HOST, message({ requestId: RID.replace("0", "f") }), undefined, false],
    ["the request in capitals", HOST, message({ requestId: RID.toUpperCase() }), undefined, false],
    ["no request", HOST, message({ requestId: undefined }), undefined, false],
  ])("%s: %s", (_name, from, relayed, role, expected) => {
    expect(matchesSession(host, from, relayed, role)).toBe(expected);
  });

  it("never matches without a session", () => {
    expect(matchesSession(null, HOST, message({}))).toBe(false);
  });
});
