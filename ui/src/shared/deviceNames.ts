// The names of the trusted computers as last reported by the core, for the
// texts that would otherwise name a peer only by its fingerprint (a request
// arrives before the core has said who is asking). The trusted computers
// list keeps it current; nothing else writes it.

const names = new Map<string, string>();

const key = (fingerprint: string) => fingerprint.trim().toLowerCase();

export function rememberDeviceNames(devices: readonly { fingerprint: string; displayName: string }[]): void {
  names.clear();
  for (const device of devices) names.set(key(device.fingerprint), device.displayName);
}

/** The trusted computer's name, or null when it is not in the list. */
export function deviceName(fingerprint: string): string | null {
  return names.get(key(fingerprint)) ?? null;
}
