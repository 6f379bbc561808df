// How an approved capture travels from ScreenRequestDialog (at the top of
// the page) to RemoteAccessPanel, which runs the session: a window event
// whose detail carries the stream. Dispatching it hands the stream over;
// the dialog keeps no reference to it.

import { isRecord } from "../../shared/errorText";

export const HOST_SHARE_STARTED_EVENT = "corvane-host-share-started";

export interface HostShareStarted {
  requestId: string;
  fingerprint: string;
  displayName: string;
  stream: MediaStream;
}

export function dispatchHostShareStarted(detail: HostShareStarted): void {
  window.dispatchEvent(new CustomEvent<HostShareStarted>(HOST_SHARE_STARTED_EVENT, { detail }));
}

/** The hand-over in a window event, or null when the event does not carry one. */
export function readHostShareStarted(event: Event): HostShareStarted | null {
  if (!(event instanceof CustomEvent) || !isRecord(event.detail)) return null;
  const { requestId, fingerprint, displayName, stream } = event.detail;
  if (
    typeof requestId !== "string" ||
    typeof fingerprint !== "string" ||
    typeof displayName !== "string" ||
    !isRecord(stream) ||
    typeof stream.getTracks !== "function"
  ) {
    return null;
  }
  return { requestId, fingerprint, displayName, stream: stream as unknown as MediaStream };
}
