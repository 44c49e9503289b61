// The static players of enabled plugins on a file's page: the player a plugin ships as
// files of its package plays the file in a frame sandboxed without same-origin rights.
// The frame's page (the server's) loads the player; this page hands it the file's bytes
// and, when it asks, the files it declares, so the player reaches nothing else.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from './api';
import { baseName } from './paths';

interface StaticPlayer {
  plugin_id: string;
  player_id: string;
  title: string;
  embed_url: string;
  files_url: string;
}

export function StaticPlayers({ path }: { path: string }) {
  const [players, setPlayers] = useState<StaticPlayer[]>([]);
  const [playing, setPlaying] = useState<StaticPlayer | null>(null);
  useEffect(() => {
    setPlaying(null);
    api
      .getJSON<{ static_players?: StaticPlayer[] }>('/api/v1/plugins/contributions/viewers?' + new URLSearchParams({ path }).toString())
      .then((r) => setPlayers(r.ok ? (r.value.static_players ?? []) : []));
  }, [path]);
  if (!players.length) return null;
  return (
    <section class="static-players" aria-label="Plugin players">
      {playing ? (
        <PlayerFrame key={playing.plugin_id} player={playing} path={path} onClose={() => setPlaying(null)} />
      ) : (
        players.map((p) => (
          <button type="button" key={p.plugin_id} onClick={() => setPlaying(p)}>
            Play with {p.title}
          </button>
        ))
      )}
    </section>
  );
}

function PlayerFrame({ player, path, onClose }: { player: StaticPlayer; path: string; onClose: () => void }) {
  const frame = useRef<HTMLIFrameElement>(null);
  const [status, setStatus] = useState({ text: 'Starting the player…', error: false });
  const name = baseName(path);

  useEffect(() => {
    // The frame's origin is opaque, so it is known by its window and written to as any.
    const post = (m: unknown, transfer: Transferable[] = []) => frame.current?.contentWindow?.postMessage(m, '*', transfer);
    const failed = (text: string) => setStatus({ text, error: true });
    const onMessage = async (e: MessageEvent) => {
      if (!frame.current || e.source !== frame.current.contentWindow) return;
      const m = (e.data ?? {}) as { kind?: string; message?: unknown; id?: number; path?: unknown };
      switch (m.kind) {
        case 'ready': {
          const res = await fetch(api.originalURL(path), { credentials: 'same-origin' });
          if (!res.ok) return failed(`${name} could not be read: ${(await res.text()).trim()}`);
          const bytes = await res.arrayBuffer();
          return post({ kind: 'play', name, path, type: res.headers.get('Content-Type') ?? '', bytes }, [bytes]);
        }
        case 'playing':
          return setStatus({ text: `Playing ${name} with ${player.title}.`, error: false });
        case 'failed':
          return failed(`The player stopped: ${String(m.message)}`);
        case 'stopped':
          return onClose();
        case 'asset': {
          const asked = String(m.path);
          const res = await fetch(player.files_url + asked.split('/').map(encodeURIComponent).join('/'));
          if (!res.ok) return post({ kind: 'asset', id: m.id, error: `${asked} is not a file of the player` });
          const bytes = await res.arrayBuffer();
          return post({ kind: 'asset', id: m.id, bytes }, [bytes]);
        }
      }
    };
    addEventListener('message', onMessage);
    return () => removeEventListener('message', onMessage);
  }, [player, path]);

  // A player that failed may not answer; one that plays is asked to let go first.
  const stop = () => (status.error ? onClose() : frame.current?.contentWindow?.postMessage({ kind: 'stop' }, '*'));
  return (
    <div class="static-player">
      <iframe ref={frame} src={player.embed_url} sandbox="allow-scripts" title={`${player.title} playing ${name}`} />
      <div class="static-player-controls">
        <p role="status" class={status.error ? 'error' : 'meta'}>
          {status.text}
        </p>
        <button type="button" onClick={stop}>
          Stop
        </button>
      </div>
    </div>
  );
}
