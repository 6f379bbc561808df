// The page's one bridge to the Corvane core. Components import from here;
// the connection is opened on first use.

import { createBridge, openWebSocket, type Bridge, type Unlisten } from "./bridge";

export { CONNECTION_LOST_TEXT, NOT_IN_SHELL_TEXT } from "./bridge";
export type { Bridge, Unlisten } from "./bridge";

let instance: Bridge | null = null;

function sessionStorageOrNull(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

function bridge(): Bridge {
  instance ??= createBridge({
    location: window.location,
    createSocket: openWebSocket,
    tokenStore: sessionStorageOrNull(),
  });
  return instance;
}

export function isNativeShell(): boolean {
  return bridge().isNativeShell();
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke<T>(cmd, args);
}

export function listen<T = unknown>(
  event: string,
  handler: (payload: T) => void,
): Promise<Unlisten> {
  return bridge().listen<T>(event, handler);
}

export function reportSelfCheck(result: object): Promise<void> {
  return bridge().reportSelfCheck(result);
}
