// The executable preview routes as the preview screen calls them. A refusal of the
// provider or the launch comes as a problem record (title, detail and code), any other
// refusal as the server's text; both become a Failure the screen shows in words.
import { encodePath } from './paths';

export interface Failure {
  status: number;
  title: string;
  detail: string;
  code: string;
}

export type Answer<T> = { ok: true; value: T } | { ok: false; failure: Failure };

export interface LaunchProfile {
  id: string;
  engine: string;
  available: boolean;
  input: string;
  artifactsRevision?: string;
  missing?: string[];
}

export interface Entry {
  id: string;
  name: string;
  kind: string;
  type?: string;
  actions?: { id: string; profiles?: string[]; representations?: string[] }[];
}

export interface Manifest {
  provider: { id: string; title?: string; version: string };
  source: { path: string; size: number; sha256: string };
  format: { id: string; label: string; platform: string; kind: string };
  entries?: Entry[] | null;
  launchProfiles?: LaunchProfile[] | null;
  warnings?: { code: string; message: string }[] | null;
}

export interface Session {
  id: string;
  bundleClaim: string;
  posterClaim: string;
}

export interface Checkpoint {
  header: { engine: { id: string }; recipe: { profile: string } };
  payload: string;
}

async function ask<T>(url: string, init: RequestInit, read: (r: Response) => Promise<T>): Promise<Answer<T>> {
  let res: Response;
  try {
    res = await fetch(url, { credentials: 'same-origin', ...init });
  } catch {
    return { ok: false, failure: { status: 0, title: 'The server cannot be reached.', detail: '', code: '' } };
  }
  if (res.ok) return { ok: true, value: await read(res) };
  const text = (await res.text().catch(() => '')).trim();
  if ((res.headers.get('content-type') ?? '').startsWith('application/problem+json')) {
    try {
      const p = JSON.parse(text);
      return { ok: false, failure: { status: res.status, title: p.title ?? '', detail: p.detail ?? '', code: p.code ?? '' } };
    } catch {
      // Shown as the text below.
    }
  }
  return { ok: false, failure: { status: res.status, title: text || `${res.status} ${res.statusText}`, detail: '', code: '' } };
}

const json = (r: Response) => (r.status === 204 ? Promise.resolve(null) : r.json());
const post = (body: unknown): RequestInit => ({ method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

export const eligible = (path: string) =>
  ask<{ eligible: boolean; provider?: { id: string; title: string } }>('/api/v1/executable/preview-eligible/' + encodePath(path), {}, json);

export const preview = (path: string) =>
  ask<{ eligible: boolean; manifest?: Manifest }>('/api/v1/executable/preview/' + encodePath(path), {}, json);

export interface Launch {
  path: string;
  profileId: string;
  entryId: string;
  sourceRevision: string;
  artifactsRevision: string;
}

export const createSession = (l: Launch) => ask<Session>('/api/v1/executable/sessions', post(l), json);

export const bundle = (s: Session) =>
  ask<ArrayBuffer>(`/api/v1/executable/sessions/${encodeURIComponent(s.id)}/bundle`, post({ claim: s.bundleClaim }), (r) => r.arrayBuffer());

export const endSession = (id: string) => ask(`/api/v1/executable/sessions/${encodeURIComponent(id)}`, { method: 'DELETE' }, json);

export function poster(s: Session, jpeg: Blob) {
  const form = new FormData();
  form.append('claim', s.posterClaim);
  form.append('image', jpeg, 'poster.jpg');
  return ask(`/api/v1/executable/sessions/${encodeURIComponent(s.id)}/poster`, { method: 'POST', body: form }, json);
}

export const storeCheckpoint = (l: Launch, dest: string, bytes: string) =>
  ask<{ path: string }>(
    '/api/v1/executable/checkpoint',
    post({ dest, bytes, sourceRevision: l.sourceRevision, profileId: l.profileId, entryId: l.entryId, artifactsRevision: l.artifactsRevision }),
    json,
  );

export function readCheckpoint(l: Launch, path: string) {
  const q = new URLSearchParams({ sourceRevision: l.sourceRevision, profileId: l.profileId, artifactsRevision: l.artifactsRevision });
  if (l.entryId) q.set('entryId', l.entryId);
  return ask<Checkpoint>('/api/v1/executable/checkpoint/' + encodePath(path) + '?' + q.toString(), {}, json);
}

export function failureText(f: Failure): string {
  return f.detail ? `${f.title}: ${f.detail}` : f.title;
}

// The checkpoint envelope the server checks: magic, lengths, the checksums of header
// and payload, then the JSON header and the player's opaque state.
export function checkpointEnvelope(header: unknown, payload: Uint8Array): Uint8Array {
  const h = new TextEncoder().encode(JSON.stringify(header));
  const out = new Uint8Array(24 + h.length + payload.length);
  out.set([0x5a, 0x59, 0x52, 0x43, 0x4b, 0x50, 0x54, 0x01]);
  const view = new DataView(out.buffer);
  view.setUint32(8, h.length, true);
  view.setUint32(12, payload.length, true);
  view.setUint32(16, crc32(h), true);
  view.setUint32(20, crc32(payload), true);
  out.set(h, 24);
  out.set(payload, 24 + h.length);
  return out;
}

let table: Uint32Array | undefined;
export function crc32(data: Uint8Array): number {
  if (!table) {
    table = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      table[n] = c >>> 0;
    }
  }
  let c = 0xffffffff;
  for (const b of data) c = table[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

export function toBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

export function fromBase64(text: string): Uint8Array {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}
