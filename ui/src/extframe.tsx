// Enabled UI extensions in the interface: their views as screens of their own, and a
// file in one of their viewers (the file page offers them, extlinks.tsx). An extension
// runs in the same kind of sandboxed frame as a plugin's panel (no origin of its own, no
// connection, no storage), so it reaches nothing of this page; its module and style
// sheets are read by this page and handed in, and the small API it is given (documented
// in the README) asks this page for its data documents, its server-made fetches and the
// viewed file, always on behalf of this extension and no other.
import { useEffect, useRef, useState } from 'preact/hooks';
import { getJSON, originalURL, sendJSON } from './api';
import { baseName, routeHash } from './paths';
import { problemOf } from './pluginapi';
import { enabledExtensions, type ExtRecord } from './extlinks';

const SCHEMA = 'zar.browser-bridge/v1';
const ENTRY = 'browser/extension.js';
// The viewed file is handed over whole; a larger one is for the viewer to refuse.
const MAX_FILE_BYTES = 16 * 1024 * 1024;

// A linked folder's files are addressed under its revision, so a saved change is never
// answered from an older copy.
const assetURL = (ext: ExtRecord, path: string) =>
  `/runtime/extensions/${encodeURIComponent(ext.id)}/${ext.development?.revision ? `__dev/${ext.development.revision}/` : ''}${path.split('/').map(encodeURIComponent).join('/')}`;

async function text(url: string): Promise<string> {
  const res = await fetch(url, { credentials: 'same-origin' });
  if (!res.ok) throw new Error(`${url.split('/').slice(4).join('/')} answered ${res.status}: ${(await res.text()).trim()}`);
  return res.text();
}

function base64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

// The entry module the frame's bootstrap mounts: it links the extension's styles, gives
// the extension its API, and imports the extension's own module. Every value is written
// into it as a JSON literal, so nothing of the extension becomes code of the wrapper.
function wrapper(source: string, styles: string[], info: Record<string, unknown>): string {
  return `const styles = ${JSON.stringify(styles)};
const source = ${JSON.stringify(source)};
const info = ${JSON.stringify(info)};
const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
export async function mount(ctx) {
  for (const css of styles) {
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = URL.createObjectURL(new Blob([css], { type: 'text/css' }));
    document.head.appendChild(link);
  }
  const call = (op, input) => ctx.bridge.request(op, input);
  const zar = Object.freeze({
    extension: Object.freeze({ id: info.id, version: info.version }),
    view: info.view,
    file: info.path ? Object.freeze({ path: info.path, name: info.name }) : null,
    colorScheme: ctx.colorScheme,
    onThemeChange: ctx.onThemeChange,
    data: Object.freeze({
      read: (scope) => call('data.read', { scope }),
      write: (scope, value, version) => call('data.write', { scope, value, version: version ?? '' }),
      clearCache: () => call('data.clear', {}),
    }),
    fetchBytes: async (url) => bytes((await call('network.bytes', { url })).data_b64),
    readFile: async () => bytes((await call('file.read', {})).data_b64),
  });
  try {
    const module = await import(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
    const start = typeof module.mount === 'function' ? module.mount : module.default;
    if (typeof start !== 'function') throw new Error('the module exports no mount function');
    return (await start(ctx.root, zar)) || undefined;
  } catch (err) {
    call('failed', { message: String((err && err.message) || err) }).catch(() => {});
    throw err;
  }
}
`;
}

export interface ExtTarget {
  ext: ExtRecord;
  // The module to run: the main module for a view, the viewer's entry for a viewer.
  module: string;
  view?: string;
  path?: string;
  title: string;
}

type Message = Record<string, unknown>;

export function ExtensionFrame({ target }: { target: ExtTarget }) {
  const frame = useRef<HTMLIFrameElement>(null);
  const [entry, setEntry] = useState<string | null>(null);
  const [failure, setFailure] = useState('');
  const [listening, setListening] = useState(false);
  const { ext } = target;

  useEffect(() => {
    let gone = false;
    setEntry(null);
    setFailure('');
    Promise.all([text(assetURL(ext, target.module)), ...(ext.styles ?? []).map((s) => text(assetURL(ext, s)))]).then(
      ([source, ...styles]) => {
        if (gone) return;
        const info = { id: ext.id, version: ext.version, view: target.view ?? null, path: target.path ?? null, name: target.path ? baseName(target.path) : null };
        setEntry(btoa(unescape(encodeURIComponent(wrapper(source, styles, info)))));
      },
      (err: Error) => !gone && setFailure(err.message),
    );
    return () => {
      gone = true;
    };
  }, [ext.id, ext.version, target.module, target.view, target.path]);

  useEffect(() => {
    if (!entry) return;
    const nonce = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
    const session = { schema: SCHEMA, bridge_major: 1, plugin_id: 'zar.extension', content_digest: 'sha256:' + '0'.repeat(64), contribution_id: 'extension', nonce, session_id: nonce };
    const post = (m: Message) => frame.current?.contentWindow?.postMessage({ ...session, ...m }, '*');
    const hello = () => post({ type: 'hello' });
    const el = frame.current;
    el?.addEventListener('load', hello);

    const answer = async (m: Message): Promise<Message> => {
      const payload = (m.payload ?? {}) as Message;
      const at = `/api/v1/extensions/${encodeURIComponent(ext.id)}`;
      const scope = typeof payload.scope === 'string' ? payload.scope : '';
      const refused = (r: { status: number; message: string }): never => {
        const p = problemOf(r);
        throw new Error(p.detail || p.title);
      };
      switch (m.operation) {
        case 'data.read': {
          const r = await getJSON<Message>(`${at}/data/${encodeURIComponent(scope)}`);
          return r.ok ? r.value : refused(r);
        }
        case 'data.write': {
          const body = { schemaVersion: ext.state_schema && ext.state_schema > 0 ? ext.state_schema : 1, value: payload.value ?? null, expectedVersion: String(payload.version ?? '') };
          const r = await sendJSON<Message>('PUT', `${at}/data/${encodeURIComponent(scope)}`, body);
          return r.ok ? r.value : refused(r);
        }
        case 'data.clear': {
          const r = await sendJSON<Message>('DELETE', `${at}/data/cache`, null);
          return r.ok ? r.value ?? {} : refused(r);
        }
        case 'network.bytes': {
          const res = await fetch(`${at}/network/bytes`, { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ url: String(payload.url ?? '') }) });
          if (!res.ok) refused({ status: res.status, message: (await res.text()).trim() });
          return { data_b64: base64(new Uint8Array(await res.arrayBuffer())) };
        }
        case 'file.read': {
          if (!target.path) throw new Error('no file is viewed');
          const res = await fetch(originalURL(target.path), { credentials: 'same-origin' });
          if (!res.ok) refused({ status: res.status, message: (await res.text()).trim() });
          const bytes = new Uint8Array(await res.arrayBuffer());
          if (bytes.length > MAX_FILE_BYTES) throw new Error(`the file is larger than ${MAX_FILE_BYTES} bytes`);
          return { data_b64: base64(bytes) };
        }
        case 'failed':
          setFailure(String(payload.message ?? 'the extension failed'));
          return {};
        default:
          throw new Error(`unknown operation ${String(m.operation)}`);
      }
    };

    const onMessage = async (e: MessageEvent) => {
      if (!frame.current || e.source !== frame.current.contentWindow) return;
      const m = e.data as Message;
      if (m === null || typeof m !== 'object' || m.nonce !== nonce) return;
      if (m.type === 'hello-ack') {
        const cached = Array.isArray(m.cached_entries) ? m.cached_entries : [];
        if (!cached.includes(ENTRY)) post({ type: 'asset', path: ENTRY, bytes: atob(entry).length, bytes_b64: entry });
        post({ type: 'theme', theme: document.documentElement.dataset.mantineColorScheme === 'dark' ? 'dark' : 'light' });
        post({ type: 'host-mount', entry: ENTRY, file_path: target.path ?? '' });
        return;
      }
      if (m.type !== 'request' || typeof m.call_id !== 'string') return;
      try {
        post({ type: 'response', call_id: m.call_id, output: await answer(m) });
      } catch (err) {
        post({ type: 'problem', call_id: m.call_id, code: 'plugin.internal', detail: (err as Error).message || 'refused' });
      }
    };
    addEventListener('message', onMessage);
    // The frame's page is asked for only now: set with the entry, it could load before
    // the listener above is there, and the frame would never be greeted.
    setListening(true);
    return () => {
      removeEventListener('message', onMessage);
      el?.removeEventListener('load', hello);
      setListening(false);
    };
  }, [entry]);

  return (
    <div class="plugin-frame">
      {failure && (
        <div class="problem" role="alert">
          <strong>The extension {ext.name} could not be loaded.</strong> <span>{failure}</span>
        </div>
      )}
      <iframe ref={frame} title={target.title} sandbox="allow-scripts" src={entry && listening ? '/runtime/plugin-bootstrap/v1/frame.html' : undefined} hidden={!entry} />
    </div>
  );
}

function useExtension(id: string): { ext: ExtRecord | null | undefined } {
  const [ext, setExt] = useState<ExtRecord | null | undefined>(undefined);
  useEffect(() => {
    enabledExtensions(true).then((list) => setExt(list.find((e) => e.id === id) ?? null));
  }, [id]);
  return { ext };
}

function NotEnabled({ id }: { id: string }) {
  return (
    <section class="plugin-panel">
      <h1>Extension not available</h1>
      <p class="note">
        The extension {id} is not enabled here. Enable it on the <a href="#/extensions">Extensions</a> screen.
      </p>
    </section>
  );
}

// One view of an enabled extension, as its menu entry opens it.
export function ExtensionView({ id, view }: { id: string; view: string }) {
  const { ext } = useExtension(id);
  if (ext === undefined) return null;
  const v = ext?.views?.find((x) => x.id === view);
  if (!ext || !v) return <NotEnabled id={id} />;
  return (
    <section class="plugin-panel">
      <h1>{v.title}</h1>
      <ExtensionFrame target={{ ext, module: ext.main, view, title: v.title }} />
    </section>
  );
}

// A file in an extension's viewer.
export function ExtensionViewer({ id, viewer, path }: { id: string; viewer: string; path: string }) {
  const { ext } = useExtension(id);
  if (ext === undefined) return null;
  const v = ext?.viewers?.find((x) => x.id === viewer);
  if (!ext || !v) return <NotEnabled id={id} />;
  return (
    <section class="plugin-panel">
      <h1>
        {v.title}: <a href={routeHash({ view: 'file', path })}>{baseName(path)}</a>
      </h1>
      <ExtensionFrame target={{ ext, module: v.entry, path, title: `${v.title} of ${baseName(path)}` }} />
    </section>
  );
}
