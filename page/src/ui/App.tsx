import { APP_VERSION } from '../settings';

// The popup's view: a rounded panel with the header, the drop zone and the footer.
export function App() {
  return (
    <div class="panel">
      <header class="header">
        <span class="logo">Ferryhold</span>
      </header>
      <main class="content">
        <div class="drop-zone">
          <p class="drop-title">Drop files to share</p>
        </div>
      </main>
      <footer class="footer">v{APP_VERSION}</footer>
    </div>
  );
}
