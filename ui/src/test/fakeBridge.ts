// A stand-in for src/bridge in component tests: records every command,
// lets a test answer each call when it chooses (or answer a command always
// the same way), and emits core events to the subscribed handlers.
//
// Use with:  vi.mock("../bridge", async () => (await import("../test/fakeBridge")).bridgeModule);

import { act } from "@testing-library/react";
import { vi } from "vitest";

type Handler = (payload: unknown) => void;
type Responder = (args: Record<string, unknown>) => unknown;

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
  settled: boolean;
  resolve(value: unknown): Promise<void>;
  reject(error: unknown): Promise<void>;
}

/** Lets promise callbacks and effects that follow them run. */
export async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

/** Moves fake time on, running what falls due and what it sets off. */
export async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

class FakeBridge {
  native = true;
  calls: FakeCall[] = [];
  /** Events subscribed to, in order. */
  listens: string[] = [];
  private responders = new Map<string, Responder>();
  private handlers = new Map<string, Set<Handler>>();
  private listenFailures = new Map<string, unknown>();

  reset(): void {
    this.native = true;
    this.calls = [];
    this.listens = [];
    this.responders.clear();
    this.handlers.clear();
    this.listenFailures.clear();
  }

  /** Answers every later call of `cmd` with the responder's value (a throw rejects). */
  respond(cmd: string, responder: Responder | unknown): void {
    this.responders.set(
      cmd,
      typeof responder === "function" ? (responder as Responder) : () => responder,
    );
  }

  failListen(event: string, error: unknown): void {
    this.listenFailures.set(event, error);
  }

  /** The commands called so far, in order. */
  commands(): string[] {
    return this.calls.map((call) => call.cmd);
  }

  callsOf(cmd: string): FakeCall[] {
    return this.calls.filter((call) => call.cmd === cmd);
  }

  /** The oldest unanswered call of `cmd`; fails the test if there is none. */
  pending(cmd: string): FakeCall {
    const call = this.calls.find((c) => c.cmd === cmd && !c.settled);
    if (!call) throw new Error(`no unanswered ${cmd} call (calls: ${this.commands().join(", ")})`);
    return call;
  }

  listenerCount(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  emit(event: string, payload: unknown): void {
    act(() => {
      for (const handler of [...(this.handlers.get(event) ?? [])]) handler(payload);
    });
  }

  readonly module = {
    isNativeShell: () => this.native,

    invoke: <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> =>
      new Promise<T>((resolve, reject) => {
        const call: FakeCall = {
          cmd,
          args,
          settled: false,
          resolve: async (value) => {
            if (call.settled) throw new Error(`${cmd} answered twice`);
            call.settled = true;
            resolve(value as T);
            await flush();
          },
          reject: async (error) => {
            if (call.settled) throw new Error(`${cmd} answered twice`);
            call.settled = true;
            reject(error);
            await flush();
          },
        };
        this.calls.push(call);
        const responder = this.responders.get(cmd);
        if (responder) {
          call.settled = true;
          try {
            resolve(responder(args) as T);
          } catch (error) {
            reject(error);
          }
        }
      }),

    listen: <T>(event: string, handler: (payload: T) => void): Promise<() => void> => {
      this.listens.push(event);
      const failure = this.listenFailures.get(event);
      if (failure !== undefined) return Promise.reject(failure);
      const set = this.handlers.get(event) ?? new Set<Handler>();
      const registered: Handler = (payload) => handler(payload as T);
      set.add(registered);
      this.handlers.set(event, set);
      return Promise.resolve(() => {
        set.delete(registered);
      });
    },

    reportSelfCheck: () => Promise.resolve(),
  };
}

export const fakeBridge = new FakeBridge();
export const bridgeModule = fakeBridge.module;
