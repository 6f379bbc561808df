// The host accepts exactly what its viewer is allowed to ask for: one video
// section that only receives (so the viewer cannot send media into this
// computer) and the control data channel. An offer with audio, with a second
// video, with a sending direction or without the channel is refused, and the
// session ends.

export const OFFER_REFUSED_TEXT =
  "The requester offer must be receive-only video with the approved control data channel only.";

/** The offer's media sections, each starting with its "m=" line. */
function mediaSections(sdp: string): string[][] {
  const sections: string[][] = [];
  for (const line of sdp.split(/\r?\n/)) {
    if (line.startsWith("m=")) sections.push([line]);
    else sections.at(-1)?.push(line);
  }
  return sections;
}

function hasAttribute(section: string[], attribute: string): boolean {
  return section.some((line) => line.trimEnd() === attribute);
}

/** Whether `sdp` is a receive-only video section plus one data channel section, nothing else. */
export function isAcceptableViewerOffer(sdp: unknown): boolean {
  if (typeof sdp !== "string") return false;
  const sections = mediaSections(sdp);
  if (sections.length !== 2) return false;
  const video = sections.filter((section) => section[0]!.startsWith("m=video "));
  const application = sections.filter((section) => section[0]!.startsWith("m=application "));
  if (video.length !== 1 || application.length !== 1) return false;
  const [videoSection] = video as [string[]];
  const [applicationSection] = application as [string[]];
  return (
    hasAttribute(videoSection, "a=recvonly") &&
    !hasAttribute(videoSection, "a=sendrecv") &&
    !hasAttribute(videoSection, "a=sendonly") &&
    applicationSection.some((line) => /^a=sctp-port:\d+\s*$/.test(line))
  );
}

/** Throws OFFER_REFUSED_TEXT unless the offer is acceptable. */
export function checkViewerOffer(sdp: unknown): asserts sdp is string {
  if (!isAcceptableViewerOffer(sdp)) throw new Error(OFFER_REFUSED_TEXT);
}
