import { useSelfCheck } from "./shell/useSelfCheck";

export default function App() {
  useSelfCheck();
  return (
    <main className="app">
      <section id="overview" className="panel">
        <header className="topbar">
          <div className="brand">
            <span className="brand-mark" aria-hidden="true">
              C
            </span>
            <span className="brand-name">Corvane</span>
          </div>
        </header>
        <div className="page-content" />
      </section>
    </main>
  );
}
