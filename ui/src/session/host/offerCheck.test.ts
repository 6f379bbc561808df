import { describe, expect, it } from "vitest";
import { isAcceptableViewerOffer } from "./offerCheck";

const SESSION = ["v=0", "o=- 4611 2 IN IP4 127.0.0.1", "s=-", "t=0 0", "a=group:BUNDLE 0 1"];
const VIDEO = ["m=video 9 UDP/TLS/RTP/SAVPF 96", "c=IN IP4 0.0.0.0", "a=mid:0", "a=recvonly", "a=rtpmap:96 VP8/90000"];
const CHANNEL = ["m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 0.0.0.0", "a=mid:1", "a=sctp-port:5000"];
const AUDIO = ["m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=mid:2", "a=recvonly"];

const sdp = (...sections: string[][]) => [...SESSION, ...sections.flat(), ""].join("\r\n");
const replace = (lines: string[], from: string, to: string) => lines.map((line) => (line === from ? to : line));

describe("the viewer's offer", () => {
  it.each([
    ["receive-only video and the data channel", sdp(VIDEO, CHANNEL)],
    ["the channel first", sdp(CHANNEL, VIDEO)],
    ["LF line ends", sdp(VIDEO, CHANNEL).replaceAll("\r\n", "\n")],
    ["trailing white space on the attributes", sdp(replace(VIDEO, "a=recvonly", "a=recvonly \t"), replace(CHANNEL, "a=sctp-port:5000", "a=sctp-port:5000  "))],
  ])("is accepted with %s", (_name, offer) => {
    expect(isAcceptableViewerOffer(offer)).toBe(true);
  });

  it.each([
    ["an audio section", sdp(VIDEO, CHANNEL, AUDIO)],
    ["a=sendrecv instead of a=recvonly", sdp(replace(VIDEO, "a=recvonly", "a=sendrecv"), CHANNEL)],
    ["a=sendonly beside a=recvonly", sdp([...VIDEO, "a=sendonly"], CHANNEL)],
    ["a=sendrecv beside a=recvonly", sdp([...VIDEO, "a=sendrecv"], CHANNEL)],
    ["no direction on the video", sdp(VIDEO.filter((line) => line !== "a=recvonly"), CHANNEL)],
    ["a=recvonly only at session level", [...SESSION, "a=recvonly", ...VIDEO.filter((l) => l !== "a=recvonly"), ...CHANNEL, ""].join("\r\n")],
    ["no data channel section", sdp(VIDEO)],
    ["two video sections", sdp(VIDEO, VIDEO)],
    ["two channel sections", sdp(CHANNEL, CHANNEL)],
    ["a channel without an SCTP port", sdp(VIDEO, CHANNEL.filter((line) => !line.startsWith("a=sctp-port")))],
    ["an SCTP port that is not a number", sdp(VIDEO, replace(CHANNEL, "a=sctp-port:5000", "a=sctp-port:x5000"))],
    ["a video line without its space", sdp(replace(VIDEO, VIDEO[0]!, "m=video9 UDP/TLS/RTP/SAVPF 96"), CHANNEL)],
    ["no media at all", sdp()],
    ["no text", undefined],
  ])("is refused with %s", (_name, offer) => {
    expect(isAcceptableViewerOffer(offer)).toBe(false);
  });
});
