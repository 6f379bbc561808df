// When the connection of the shown session is sampled: exactly while a
// session is shown (its peer label is set) and the panel is mounted.
// Kept by RemoteSessionController, which calls sync() after every change of
// its view.

import { QualitySampler, type SamplerHost } from "./qualitySampler";

export class SessionSampling {
  private readonly sampler: QualitySampler;
  private sampling = false;
  private changing = false;
  private disposed = false;

  constructor(host: SamplerHost) {
    this.sampler = new QualitySampler(host);
  }

  /** The panel is shown (again): sampling follows the session from now on. */
  activate(sessionShown: boolean): void {
    this.disposed = false;
    this.sync(sessionShown);
  }

  /** The panel went away: no more samples, whatever a late clean-up changes. */
  dispose(): void {
    this.disposed = true;
    this.stop();
  }

  sync(sessionShown: boolean): void {
    if (this.changing) return;
    const wanted = sessionShown && !this.disposed;
    if (wanted && !this.sampling) {
      this.changing = true;
      try {
        this.sampling = true;
        this.sampler.start();
      } finally {
        this.changing = false;
      }
    } else if (!wanted && this.sampling) {
      this.stop();
    }
  }

  /** Stopping clears the shown statistics, which must not start sampling again. */
  stop(): void {
    this.changing = true;
    try {
      this.sampling = false;
      this.sampler.stop();
    } finally {
      this.changing = false;
    }
  }
}
