// A plugin's browser code in its sandboxed frame. The frame has scripts but no origin of
// its own, so it reaches neither this page's storage nor its cookies nor the server;
// the page relays its bridge messages to the server's session for it and hands it its
// entry module. The frame's session may call only the operations its contribution
// declares; the module itself is read through a second session that only this page
// holds, so loading the frame never widens what the plugin's code may call.
import { useEffect, useRef, useState } from 'preact/hooks';
import { getJSON, sendJSON, type Reply } from './api';
import { problemOf, type Problem } from './pluginapi';

const SCHEMA = 'zar.browser-bridge/v1';

export interface FrameTarget {
  pluginId: string;
  contentDigest: string;
  contributionId: string;
  entry: string;
  operations: string[];
  filePath?: string;
  title: string;
  // For a widget: the document field it edits, handed to its mount.
  field?: { key: string; kind: string; value: unknown; values: string[]; read_only: boolean };
}

// Why a widget's value is not taken for its field, or '' when it is.
export type TakeValue = (value: unknown) => string;

interface Session {
  session_id: string;
  nonce: string;
}
type Message = Record<string, unknown>;

const decodedLength = (b64: string) => Math.floor((b64.length * 3) / 4) - (b64.endsWith('==') ? 2 : b64.endsWith('=') ? 1 : 0);

function binding(t: FrameTarget, s: Session): Message {
  return {
    schema: SCHEMA,
    bridge_major: 1,
    plugin_id: t.pluginId,
    content_digest: t.contentDigest,
    contribution_id: t.contributionId,
    nonce: s.nonce,
    session_id: s.session_id,
  };
}

function openSession(t: FrameTarget, operations: string[]): Promise<Reply<Session>> {
  return sendJSON('POST', '/api/v1/plugins/bridge/sessions', {
    plugin_id: t.pluginId,
    content_digest: t.contentDigest,
    contribution_id: t.contributionId,
    file_path: t.filePath ?? '',
    bridge_operations: operations,
  });
}

const closeSession = (s: Session) => sendJSON('DELETE', '/api/v1/plugins/bridge/sessions/' + encodeURIComponent(s.session_id), null);

function relay(s: Session, message: Message): Promise<Reply<{ message: Message }>> {
  return sendJSON('POST', `/api/v1/plugins/bridge/sessions/${encodeURIComponent(s.session_id)}/messages`, message);
}

// The entry module's bytes, read through this page's own session.
async function readEntry(t: FrameTarget): Promise<{ bytes: string } | { problem: Problem }> {
  const opened = await openSession(t, ['asset.read']);
  if (!opened.ok) return { problem: problemOf(opened) };
  const s = opened.value;
  try {
    const ack = await relay(s, { ...binding(t, s), type: 'hello-ack' });
    if (!ack.ok) return { problem: problemOf(ack) };
    const read = await relay(s, { ...binding(t, s), type: 'request', call_id: '0'.repeat(25) + '1', operation: 'asset.read', payload: { path: t.entry } });
    if (!read.ok) return { problem: problemOf(read) };
    const m = read.value.message;
    if (m.type !== 'response') return { problem: { title: 'The panel cannot be loaded', detail: String(m.detail ?? m.code ?? '') } };
    return { bytes: String((m.output as Message).data_b64 ?? '') };
  } finally {
    await closeSession(s);
  }
}

export function PluginFrame({ target, onValue }: { target: FrameTarget; onValue?: TakeValue }) {
  const frame = useRef<HTMLIFrameElement>(null);
  const [src, setSrc] = useState('');
  const [problem, setProblem] = useState<Problem | null>(null);
  const [refused, setRefused] = useState<Problem[]>([]);
  // The form's latest judge of values: the frame's session outlives the form's renders.
  const take = useRef(onValue);
  take.current = onValue;

  useEffect(() => {
    let gone = false;
    let session: Session | null = null;
    let entry = '';
    const post = (m: Message) => frame.current?.contentWindow?.postMessage(m, '*');
    // The last few refusals stay on screen; older ones say nothing new.
    const refuse = (p: Problem) => setRefused((r) => [...r.slice(-4), p]);

    const onMessage = async (e: MessageEvent) => {
      // Only the frame's own window speaks for it; anything else on the page is not its.
      if (!session || !frame.current || e.source !== frame.current.contentWindow) return;
      const message = e.data as Message;
      if (message === null || typeof message !== 'object') return;
      const s = session;
      const answer = await relay(s, message);
      if (gone) return;
      if (!answer.ok) {
        const p = problemOf(answer);
        refuse(p);
        // A refused call still settles in the frame, so the plugin is not left waiting.
        if (message.type === 'request' && typeof message.call_id === 'string')
          post({ ...binding(target, s), type: 'problem', call_id: message.call_id, code: p.code ?? 'plugin.internal', detail: p.detail || p.title });
        return;
      }
      const reply = answer.value.message;
      // A widget's response, once its session accepted it, carries a value for the field;
      // the form decides whether it takes it, and the widget hears which.
      if (take.current && message.type === 'response' && typeof message.call_id === 'string') {
        const payload = (message.payload ?? {}) as Message;
        const refusal = take.current(payload.value);
        post(
          refusal
            ? { ...binding(target, s), type: 'problem', call_id: message.call_id, code: 'plugin.invalid_input', title: 'Value refused', detail: refusal, retryable: true }
            : { ...binding(target, s), type: 'response', call_id: message.call_id, payload: {}, output: { value: payload.value } },
        );
        return;
      }
      if (message.type === 'hello-ack') {
        const cached = Array.isArray(message.cached_entries) ? (message.cached_entries as string[]) : [];
        if (!cached.includes(target.entry)) post({ ...binding(target, s), type: 'asset', path: target.entry, bytes: decodedLength(entry), bytes_b64: entry });
        const dark = document.documentElement.dataset.mantineColorScheme === 'dark';
        post({ ...binding(target, s), type: 'theme', theme: dark ? 'dark' : 'light' });
        post({ type: 'host-mount', nonce: s.nonce, entry: target.entry, file_path: target.filePath ?? '', ...(target.field ? { field: target.field } : {}) });
        return;
      }
      if (reply.type === 'response' || reply.type === 'problem') post(reply);
    };

    (async () => {
      const info = await getJSON<{ bootstrap_sha256: string }>('/api/v1/plugins/bridge/info');
      if (gone) return;
      if (!info.ok) return setProblem(problemOf(info));
      const read = await readEntry(target);
      if (gone) return;
      if ('problem' in read) return setProblem(read.problem);
      entry = read.bytes;
      const opened = await openSession(target, target.operations);
      if (!opened.ok) return setProblem(problemOf(opened));
      if (gone) return void closeSession(opened.value);
      session = opened.value;
      setSrc(`/runtime/plugin-bootstrap/v1/${info.value.bootstrap_sha256}/frame.html`);
    })();
    addEventListener('message', onMessage);
    const el = frame.current;
    const hello = () => session && post({ ...binding(target, session), type: 'hello' });
    el?.addEventListener('load', hello);
    return () => {
      gone = true;
      removeEventListener('message', onMessage);
      el?.removeEventListener('load', hello);
      if (session) closeSession(session);
    };
  }, [target.pluginId, target.contentDigest, target.contributionId, target.filePath]);

  return (
    <div class="plugin-frame">
      {problem && (
        <div class="problem" role="alert">
          <strong>{problem.title}</strong>
          {problem.detail && <span> {problem.detail}</span>}
        </div>
      )}
      <iframe ref={frame} title={target.title} class={target.field ? 'widget-frame' : undefined} sandbox="allow-scripts" src={src || undefined} hidden={!src} />
      {refused.length > 0 && (
        <ul class="bridge-refusals" aria-label={target.field ? 'Refused widget messages' : 'Refused panel messages'}>
          {refused.map((p, i) => (
            <li key={i}>
              Refused a message of the {target.field ? 'widget' : 'panel'}: {p.title}
              {p.detail ? ` (${p.detail})` : ''}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
