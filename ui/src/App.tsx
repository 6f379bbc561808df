import { useEffect, useRef, useState, type MouseEvent } from "react";
import { ConnectionWorkspace } from "./pairing/ConnectionWorkspace";
import { PairingRequestDialog } from "./pairing/PairingRequestDialog";
import { ScreenPreview } from "./preview/ScreenPreview";
import { RemoteAccessPanel } from "./session/RemoteAccessPanel";
import { ScreenRequestDialog } from "./session/ScreenRequestDialog";
import type { ServiceState } from "./signaling/signalingConnection";
import type { TrustedComputersContext } from "./session/remoteAccessContext";
import { AppNoticeProvider, NoticeArea } from "./shared/notices";
import { ServiceIndicator } from "./shell/ServiceIndicator";
import { useSelfCheck } from "./shell/useSelfCheck";
import { TrustedComputers } from "./trusted/TrustedComputers";
import { viewerRequestState } from "./trusted/trustedDevices";

/**
 * The page opens with its per-launch secret in the address; loading "/" would
 * drop it and cut the page off from the core. So "home" stays on this page.
 */
function goHome(event: MouseEvent<HTMLAnchorElement>) {
  event.preventDefault();
  window.scrollTo({ top: 0 });
}

function renderTrustedComputers(context: TrustedComputersContext) {
  return (
    <TrustedComputers
      context={context}
      viewer={viewerRequestState(context.sessionView)}
      onRequestView={(device) => context.requestView(device.fingerprint)}
    />
  );
}

export default function App() {
  useSelfCheck();
  const [serviceState, setServiceState] = useState<ServiceState>("checking");
  const [connectionStatusTarget, setConnectionStatusTarget] = useState<HTMLElement | null>(null);
  const topbar = useRef<HTMLElement>(null);
  useEffect(() => {
    // What scrolls into view (a new session) must land below the sticky bar,
    // whose height changes with the notice in it.
    const bar = topbar.current;
    if (!bar || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      document.documentElement.style.setProperty("--topbar-height", `${bar.offsetHeight}px`);
    });
    observer.observe(bar);
    return () => observer.disconnect();
  }, []);
  return (
    <AppNoticeProvider>
      <main className="app">
        <ScreenRequestDialog />
        <PairingRequestDialog />
        <section id="overview" className="panel">
          <header ref={topbar} className="topbar">
            <div className="topbar-row">
              <a href="/" className="brand" aria-label="Corvane home" onClick={goHome}>
                <span className="brand-mark" aria-hidden="true">
                  C
                </span>
                <span className="brand-name">Corvane</span>
              </a>
              <div className="service-area">
                <ServiceIndicator state={serviceState} />
                <div ref={setConnectionStatusTarget} />
              </div>
            </div>
            <NoticeArea className="notice-area" />
          </header>
          <div className="page-content">
            <ConnectionWorkspace />
            <RemoteAccessPanel
              onServiceStateChange={setServiceState}
              renderTrustedComputers={renderTrustedComputers}
              connectionStatusTarget={connectionStatusTarget}
            />
            <details className="preview-section">
              <summary>Preview this computer’s screen locally</summary>
              <ScreenPreview />
            </details>
          </div>
        </section>
      </main>
    </AppNoticeProvider>
  );
}
