// The page a plugin's static player plays in. It loads the player's entry script, then
// mounts the player's global on the file the interface hands it by message, and
// destroys it when asked. The frame is sandboxed without same-origin rights, so the
// player reaches neither the page nor the server's routes: the files it declares come
// to it through `asset`, which the page answers.
//
// The player sees `mount(root, file)` with file = { name, path, bytes (Uint8Array),
// url (a blob URL of the bytes), type, mode ("inline"), asset(path) → Promise of the
// bytes of one of its declared files }; what mount answers is handed back to
// `destroy(handle, root)`.
//
// Everything stays inside one function: the player's own script shares this page's
// globals, and a minified player names its own the way a minifier names these.

(() => {
  type HostMessage =
    | { kind: 'play'; name: string; path: string; type: string; bytes: ArrayBuffer }
    | { kind: 'stop' }
    | { kind: 'asset'; id: number; bytes?: ArrayBuffer; error?: string };

  type Player = Record<string, unknown>;

  const me = document.currentScript as HTMLScriptElement;
  const { script = '', global = '', mount = '', destroy = '' } = me.dataset;
  const root = document.getElementById('zar-static-player')!;
  // The page that frames this one is on the same server (the server allows no other).
  const pageOrigin = new URL(location.href).origin;

  function answer(msg: unknown, transfer: Transferable[] = []) {
    parent.postMessage(msg, pageOrigin, transfer);
  }

  const words = (err: unknown) => String((err as Error)?.message ?? err);

  function player(fn: string): (...args: unknown[]) => unknown {
    const g = (window as unknown as Record<string, Player | undefined>)[global];
    const f = g?.[fn];
    if (typeof f !== 'function') throw new Error(`the player defines no ${global}.${fn}`);
    return (f as (...args: unknown[]) => unknown).bind(g);
  }

  const waiting = new Map<number, { resolve: (b: Uint8Array) => void; reject: (e: Error) => void }>();
  let lastAsk = 0;

  function asset(path: string): Promise<Uint8Array> {
    const id = ++lastAsk;
    return new Promise((resolve, reject) => {
      waiting.set(id, { resolve, reject });
      answer({ kind: 'asset', id, path: String(path) });
    });
  }

  let handle: unknown;
  let playing = false;
  let fileURL = '';

  async function play(m: Extract<HostMessage, { kind: 'play' }>) {
    try {
      const bytes = new Uint8Array(m.bytes);
      fileURL = URL.createObjectURL(new Blob([bytes], { type: m.type }));
      const file = Object.freeze({ name: m.name, path: m.path, type: m.type, bytes, url: fileURL, mode: 'inline', asset });
      handle = await player(mount)(root, file);
      playing = true;
      answer({ kind: 'playing' });
    } catch (err) {
      answer({ kind: 'failed', message: words(err) });
    }
  }

  async function stop() {
    try {
      if (playing) await player(destroy)(handle, root);
      playing = false;
      root.replaceChildren();
      if (fileURL) URL.revokeObjectURL(fileURL);
      answer({ kind: 'stopped' });
    } catch (err) {
      answer({ kind: 'failed', message: words(err) });
    }
  }

  addEventListener('message', (e: MessageEvent) => {
    if (e.source !== parent || e.origin !== pageOrigin) return;
    const m = e.data as HostMessage;
    if (m?.kind === 'play') play(m);
    else if (m?.kind === 'stop') stop();
    else if (m?.kind === 'asset') {
      const w = waiting.get(m.id);
      waiting.delete(m.id);
      if (m.bytes) w?.resolve(new Uint8Array(m.bytes));
      else w?.reject(new Error(m.error ?? 'the file was not given'));
    }
  });

  const entry = document.createElement('script');
  entry.src = script;
  entry.onload = () => answer({ kind: 'ready' });
  entry.onerror = () => answer({ kind: 'failed', message: 'its script did not load' });
  document.body.appendChild(entry);
})();
