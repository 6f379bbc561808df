// Keeps the trusted computers list as the core last reported it: loaded
// once when the list is placed and replaced by every "trusted-devices-updated"
// event (and by the answer of a removal). Only inside the app: outside it
// there is no core to ask and the list stays empty.

import { useEffect, useRef, useState } from "react";
import { invoke, isNativeShell, listen } from "../bridge";
import { unlistenAll } from "../bridge/subscriptions";
import { rememberDeviceNames } from "../shared/deviceNames";
import { errorText, UNEXPECTED_ANSWER_TEXT } from "../shared/errorText";
import { readTrustedDevices, type TrustedDevice } from "./trustedDevices";

export function useTrustedDevices(showErrorNotice: (text: string) => void): {
  devices: TrustedDevice[];
  replace(devices: TrustedDevice[]): void;
} {
  const [devices, setDevices] = useState<TrustedDevice[]>([]);
  const reportError = useRef(showErrorNotice);
  useEffect(() => {
    reportError.current = showErrorNotice;
  });

  useEffect(() => {
    if (!isNativeShell()) return;
    let alive = true;
    // An event that arrives while the first load runs is newer than that
    // load's answer; the answer must not bring back an older list.
    let updates = 0;

    const subscription = listen("trusted-devices-updated", (payload) => {
      const next = readTrustedDevices(payload);
      if (!alive || !next) return;
      updates++;
      setDevices(next);
    });
    // A failed subscription means the core is out of reach, which the
    // connection itself already reports.
    subscription.catch(() => {});

    const updatesAtCall = updates;
    invoke("get_trusted_devices").then(
      (value) => {
        if (!alive || updates !== updatesAtCall) return;
        const next = readTrustedDevices(value);
        if (next) setDevices(next);
        else reportError.current(`Could not load trusted devices: ${UNEXPECTED_ANSWER_TEXT}`);
      },
      (error: unknown) => {
        if (alive) reportError.current(`Could not load trusted devices: ${errorText(error)}`);
      },
    );

    return () => {
      alive = false;
      unlistenAll([subscription]);
    };
  }, []);

  useEffect(() => {
    // Other texts name a trusted peer by these names (see deviceNames.ts).
    rememberDeviceNames(devices);
  }, [devices]);

  return { devices, replace: setDevices };
}
