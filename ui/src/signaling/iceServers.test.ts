import { describe, expect, it } from "vitest";
import { DEFAULT_STUN_SERVER, reconnectDelayMs } from "./config";
import { buildIceServerList, INVALID_ICE_SERVERS_TEXT, TOO_MANY_ICE_SERVERS_TEXT } from "./iceServers";

const stun = (n = 1) => ({ urls: [`stun:stun${n}.example.test:3478`] });
const turn = {
  urls: ["turn:relay.example.test:3478?transport=udp", "turns:relay.example.test:5349"],
  username: "1700000000:device",
  credential: "c2VjcmV0",
  expiresAt: 1_700_000_000,
};

describe("buildIceServerList", () => {
  it("copies urls, and username and credential only when both are present; the default STUN entry comes last", () => {
    const list = buildIceServerList([
      turn,
      { ...stun(2), username: "only-a-name", credential: null },
      { urls: ["STUN:upper.example.test"], expiresAt: null },
    ]);
    expect(list).toEqual([
      { urls: turn.urls, username: turn.username, credential: turn.credential },
      { urls: stun(2).urls },
      { urls: ["STUN:upper.example.test"] },
      DEFAULT_STUN_SERVER,
    ]);
  });

  it.each([
    ["absent", undefined],
    ["null", null],
    ["empty", []],
  ])("with the service's list %s, only the default STUN entry remains", (_name, servers) => {
    expect(buildIceServerList(servers)).toEqual([DEFAULT_STUN_SERVER]);
  });

  it("offers two default STUN URLs, on ports 19302 and 3478", () => {
    const urls = DEFAULT_STUN_SERVER.urls as string[];
    expect(urls).toHaveLength(2);
    expect(urls[0]).toMatch(/^stuns?:.+:19302$/);
    expect(urls[1]).toMatch(/^stuns?:.+:3478$/);
  });

  it("accepts the limits themselves", () => {
    const longest = `stun:${"a".repeat(512 - "stun:".length)}`;
    const list = buildIceServerList([
      ...Array.from({ length: 7 }, (_, i) => stun(i)),
      {
        urls: Array.from({ length: 8 }, () => longest),
        username: "u".repeat(256),
        credential: "c".repeat(1024),
      },
    ]);
    expect(list).toHaveLength(9);
  });

  it("refuses more than 8 servers", () => {
    const nine = Array.from({ length: 9 }, (_, i) => stun(i));
    expect(() => buildIceServerList(nine)).toThrow(TOO_MANY_ICE_SERVERS_TEXT);
  });

  it.each([
    ["no URL", { urls: [] }],
    ["no urls member", {}],
    ["nine URLs", { urls: Array.from({ length: 9 }, (_, i) => `stun:s${i}.example.test`) }],
    ["a URL of 513 characters", { urls: [`stun:${"a".repeat(508)}`] }],
    ["another scheme", { urls: ["https://relay.example.test"] }],
    ["white space in a URL", { urls: ["stun:relay.example.test :3478"] }],
    ["a tab in a URL", { urls: ["stun:relay.example.test\t"] }],
    ["a URL that is not text", { urls: [3478] }],
    ["a TURN URL without credential", { urls: turn.urls, username: turn.username }],
    ["a TURN URL with a null user name", { urls: turn.urls, username: null, credential: "c" }],
    ["a TURN URL among STUN URLs without credentials", { urls: ["stun:a.example.test", "TURNS:b.example.test:5349"] }],
    ["a user name of 257 characters", { ...stun(), username: "u".repeat(257), credential: "c" }],
    ["a credential of 1025 characters", { ...turn, credential: "c".repeat(1025) }],
    ["an entry that is not an object", "stun:a.example.test"],
  ])("refuses an entry with %s", (_name, entry) => {
    expect(() => buildIceServerList([stun(), entry])).toThrow(INVALID_ICE_SERVERS_TEXT);
  });

  it("refuses a list that is not a list", () => {
    expect(() => buildIceServerList({ urls: ["stun:a.example.test"] })).toThrow(INVALID_ICE_SERVERS_TEXT);
  });
});

describe("reconnectDelayMs", () => {
  it.each([
    // attempts made, random, delay
    [0, 0.5, 1_000],
    [1, 0.5, 2_000],
    [4, 0.5, 16_000],
    [4, 0.999_999, 19_200],
    // At the cap the spread lies below 30 s.
    [5, 0.5, 27_000],
    [9, 0.5, 27_000],
    [0, 0, 800],
    [5, 0, 24_000],
    [3, 0.999_999, 9_600],
    [5, 0.999_999, 30_000],
    [2, 0.123_4, 3_397],
  ])("after %i attempts with random %f waits %i ms", (attempts, random, expected) => {
    expect(reconnectDelayMs(attempts, random)).toBe(expected);
  });

  it("waits 24 to 30 s however long the page keeps trying", () => {
    for (const attempts of [5, 6, 7, 100, 1_100, 100_000]) {
      for (const random of [0, 0.25, 0.75, 0.999_999]) {
        const delay = reconnectDelayMs(attempts, random);
        expect(delay).toBeGreaterThanOrEqual(24_000);
        expect(delay).toBeLessThanOrEqual(30_000);
      }
    }
  });
});
