// The one owner of a PairingWorkspace: made once per mounted
// ConnectionWorkspace with the bridge, started and stopped with the mount.
// The component gets the snapshot to show and the user's actions, nothing
// else of the controller.

import { useEffect, useState, useSyncExternalStore } from "react";
import { invoke, isNativeShell, listen } from "../bridge";
import { PairingWorkspace } from "./pairingWorkspace";
import type { WorkspaceSnapshot } from "./workspaceState";

/** What the user can do in the workspace. */
export type PairingActions = Pick<
  PairingWorkspace,
  "loadIdentity" | "setCodeInput" | "createCode" | "submitJoin" | "cancelJoin" | "confirmJoin" | "copyCode" | "clearText"
>;

function writeClipboard(text: string): Promise<void> {
  const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
  if (!clipboard) return Promise.reject(new Error("The clipboard is not available in this window."));
  return clipboard.writeText(text);
}

export function usePairingWorkspace(): [WorkspaceSnapshot, PairingActions] {
  const [workspace] = useState(
    () => new PairingWorkspace({ native: isNativeShell(), invoke, listen, writeClipboard }),
  );
  useEffect(() => {
    workspace.start();
    return () => workspace.stop();
  }, [workspace]);
  const snapshot = useSyncExternalStore(workspace.subscribe, workspace.getSnapshot);
  return [snapshot, workspace];
}
