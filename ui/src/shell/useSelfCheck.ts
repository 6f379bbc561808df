import { useEffect, useRef } from "react";
import { invoke, isNativeShell, listen, reportSelfCheck } from "../bridge";
import { waitForFirstFrame } from "./firstFrame";
import { runSelfCheck, selfCheckRequested, type SelfCheckDeps } from "./selfCheck";

function browserDeps(): SelfCheckDeps {
  const media = navigator.mediaDevices;
  return {
    invoke,
    listen,
    reportSelfCheck,
    ...(typeof media?.getDisplayMedia === "function"
      ? { getDisplayMedia: (options) => media.getDisplayMedia(options) }
      : {}),
    waitForFirstFrame: (stream, timeoutMs) => waitForFirstFrame(stream, timeoutMs),
  };
}

/** Starts the self-check once after mount when the core asked for it. */
export function useSelfCheck(): void {
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    if (!isNativeShell() || !selfCheckRequested(window.location.hash)) return;
    started.current = true;
    void runSelfCheck(browserDeps());
  }, []);
}
