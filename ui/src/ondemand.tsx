// Screens bundled apart from the interface (assets/plugin-screens.js), fetched on the
// first visit of one of them. The module shares the interface's own copy of preact
// through the common chunk, so hooks keep working across the two.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';

export type Screens = typeof import('./pluginscreens');

let loading: Promise<Screens> | null = null;
let tries = 0;

function loadScreens(): Promise<Screens> {
  if (!loading) {
    // The browser keeps a failed module's answer for its address, so a retry asks under
    // an address of its own.
    const url = tries === 0 ? '/assets/plugin-screens.js' : `/assets/plugin-screens.js?retry=${tries}`;
    tries++;
    loading = (import(url) as Promise<Screens>).catch((e) => {
      loading = null;
      throw e;
    });
  }
  return loading;
}

// Draws what show makes of the screens' module: "Loading…" until it has come, and a
// notice with a retry when it could not be fetched.
export function OnDemand({ show }: { show: (m: Screens) => ComponentChildren }) {
  const [mod, setMod] = useState<Screens | null>(null);
  const [failed, setFailed] = useState('');
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let live = true;
    loadScreens().then(
      (m) => live && setMod(m),
      (e) => live && setFailed(String(e?.message ?? e)),
    );
    return () => {
      live = false;
    };
  }, [attempt]);
  if (mod) return <>{show(mod)}</>;
  if (failed)
    return (
      <div class="error" role="alert">
        <p>This screen could not be loaded: {failed}</p>
        <button
          type="button"
          onClick={() => {
            setFailed('');
            setAttempt((a) => a + 1);
          }}
        >
          Retry
        </button>
      </div>
    );
  return (
    <p class="meta" role="status">
      Loading…
    </p>
  );
}
