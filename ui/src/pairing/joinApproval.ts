// The joiner's last step of a pairing. An approval of a request this computer
// sent comes from the signaling service, and a service that put its own key
// in the middle can send one the code owner never gave: its peer is then the
// key that went into this computer's number. So trust is stored only once the
// user here confirmed that the other computer shows the same number; an
// approval that comes first is held until then.
//
// Approvals that arrive while a join command has not answered yet may be for
// that join (the core sends it before it answers): they wait for the answer
// to say whose they are.

const MAX_KEPT = 8;
/** Our own joins are remembered longer: an approval of one must never pass as the code owner's. */
const MAX_JOINS = 64;

function keep<K, V>(map: Map<K, V>, key: K, value: V, most = MAX_KEPT): void {
  if (map.size >= most && !map.has(key)) map.clear();
  map.set(key, value);
}

export class JoinApprovals {
  /** Join requests this computer sent, each with whether its user confirmed the number. */
  private readonly joins = new Map<string, boolean>();
  /** Approvals of our joins not yet confirmed: request → the peer's display name. */
  private readonly held = new Map<string, string>();
  /** Approvals that came while a join command was on its way. */
  private readonly early = new Map<string, string>();

  /** The join command named its request; an approval that already came for it is held. */
  sent(requestId: string): void {
    keep(this.joins, requestId, false, MAX_JOINS);
    const displayName = this.early.get(requestId);
    this.early.delete(requestId);
    if (displayName !== undefined) keep(this.held, requestId, displayName);
  }

  /** The approvals that came while the join command was on its way and are not for it. */
  takeEarly(): [string, string][] {
    const others = [...this.early];
    this.early.clear();
    return others;
  }

  holdEarly(requestId: string, displayName: string): void {
    keep(this.early, requestId, displayName);
  }

  isOwn(requestId: string): boolean {
    return this.joins.has(requestId);
  }

  isConfirmed(requestId: string): boolean {
    return this.joins.get(requestId) === true;
  }

  isHeld(requestId: string): boolean {
    return this.held.has(requestId);
  }

  /**
   * The user saw the same number on both computers. Returns the peer's name
   * when the approval is already here and the pairing can complete now.
   */
  confirm(requestId: string): string | null {
    if (!this.joins.has(requestId)) return null;
    this.joins.set(requestId, true);
    const displayName = this.held.get(requestId);
    this.held.delete(requestId);
    return displayName ?? null;
  }

  /** An approval of our own join: true when it may complete now, false when it is held. */
  approved(requestId: string, displayName: string): boolean {
    if (this.isConfirmed(requestId)) return true;
    keep(this.held, requestId, displayName);
    return false;
  }

  /** The join ended without pairing (cancelled, refused, lost): nothing of it completes later. */
  end(requestId: string): void {
    this.held.delete(requestId);
    if (this.joins.has(requestId)) this.joins.set(requestId, false);
  }

  /** The connection dropped: the core forgot every request. */
  clear(): void {
    this.held.clear();
    this.early.clear();
    for (const requestId of this.joins.keys()) this.joins.set(requestId, false);
  }
}
