// A device fingerprint as people compare it: all 64 hexadecimal characters
// in capitals, in groups of four, with a button that copies the exact value.
// The same form everywhere, so that two screens can be held side by side.

import { useState } from "react";
import { errorText } from "./errorText";

/** "3F9C 2A7D …": the whole fingerprint in groups of four capitals. */
export function groupedFingerprint(fingerprint: string): string {
  return (fingerprint.trim().toUpperCase().match(/.{1,4}/g) ?? []).join(" ");
}

export function Fingerprint({ value, label = "fingerprint" }: { value: string; label?: string }) {
  const [copyState, setCopyState] = useState("");
  const copy = async () => {
    try {
      const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
      if (!clipboard) throw new Error("The clipboard is not available in this window.");
      await clipboard.writeText(value.trim().toLowerCase());
      setCopyState("Copied");
    } catch (error) {
      setCopyState(`Could not copy: ${errorText(error)}`);
    }
  };
  return (
    <span className="fingerprint-block">
      <code className="fingerprint">{groupedFingerprint(value)}</code>
      <button type="button" className="text-button copy-button" aria-label={`Copy ${label}`} onClick={() => void copy()}>
        Copy
      </button>
      <span className="copy-state" role="status">
        {copyState}
      </span>
    </span>
  );
}
