// The plugin routes as the Plugins and Plugin jobs screens call them. Their refusals are
// problem documents; problemOf turns a failed reply into the title and detail a person
// reads, so no screen shows a raw body. Every change of the registry goes with the tag
// of the view it was made from (If-Match), so a change made elsewhere meanwhile is
// refused instead of undone.
import { getJSON, sendJSON, type Reply } from './api';

export interface Problem {
  title: string;
  detail: string;
  code?: string;
}

export function problemOf(r: { status: number; message: string }): Problem {
  try {
    const p = JSON.parse(r.message) as { title?: string; detail?: string; code?: string };
    if (p && typeof p === 'object' && (p.title || p.detail)) {
      // Extension routes answer a code (the status in words) and a detail, no title.
      const title = p.title || p.code || 'The request was refused';
      return { title, detail: p.detail && p.detail !== title ? p.detail : '', code: p.code };
    }
  } catch {
    // Not a problem document: the server's own text stands.
  }
  if (r.status === 0) return { title: 'The server cannot be reached.', detail: '' };
  return { title: 'The request was refused', detail: r.message };
}

export interface PluginSummary {
  id: string;
  version: string;
  content_digest: string;
  durable_state: string;
  enabled: boolean;
  approved?: boolean;
  runtime_state?: string;
  release_trust?: string;
  quarantined?: boolean;
  name?: string;
  tagline?: string;
  publisher_name?: string;
  icon_path?: string;
}

export interface CapabilityRequest {
  capability: string;
  granted?: boolean;
  scope?: Record<string, unknown>;
}

export interface InspectReport {
  id: string;
  name: string;
  version: string;
  content_digest: string;
  archive_digest: string;
  publisher_name?: string;
  publisher_key_ids?: string[];
  homepage?: string;
  tagline?: string;
  icon_path?: string;
  license_expression: string;
  licence_texts?: { path: string; text: string }[];
  signatures?: { key_id: string; outcome: string }[];
  release_trust: string;
  compatibility_zar?: string;
  contributions: { kind: string; id: string }[];
  requested_capabilities: CapabilityRequest[];
}

export interface Grant {
  capability: string;
  scope?: Record<string, unknown>;
}

export interface Release {
  content_digest: string;
  version: string;
  release_trust: string;
  version_repacked?: boolean;
}

export interface HistoryEntry {
  event: string;
  at: string;
  actor?: string;
  from_content_digest?: string;
  to_content_digest?: string;
  outcome?: string;
  note?: string;
}

export interface PluginDetail {
  id: string;
  version: string;
  content_digest: string;
  durable_state: string;
  enabled: boolean;
  runtime_state?: string;
  releases: Release[];
  approval?: { content_digest: string; approved_at: string; approved_by: string; note?: string };
  quarantine?: { content_digest: string; reason: string; quarantined_at: string; quarantined_by: string };
  report: InspectReport;
  grants?: Grant[];
  update_history?: HistoryEntry[];
  dev_profile?: { loopback_only: boolean; installed_at?: string; updated_at?: string };
}

export interface Stage {
  stage_token: string;
  archive_digest: string;
  content_digest: string;
  expires_at?: string;
  report: InspectReport;
}

const base = '/api/v1/plugins';
const at = (id: string) => `${base}/${encodeURIComponent(id)}`;

function change<T>(method: string, url: string, etag: string, body: unknown): Promise<Reply<T>> {
  return sendJSONWith<T>(method, url, body, etag ? { 'If-Match': etag } : {});
}

async function sendJSONWith<T>(method: string, url: string, body: unknown, headers: Record<string, string>): Promise<Reply<T>> {
  let res: Response;
  try {
    res = await fetch(url, { method, body: JSON.stringify(body), headers: { 'Content-Type': 'application/json', ...headers }, credentials: 'same-origin' });
  } catch {
    return { ok: false, status: 0, message: '' };
  }
  const text = await res.text().catch(() => '');
  if (!res.ok) return { ok: false, status: res.status, message: text.trim() || `${res.status} ${res.statusText}` };
  return { ok: true, value: (text ? JSON.parse(text) : null) as T, headers: res.headers };
}

export const list = () => getJSON<{ etag: string; plugins: PluginSummary[] }>(base);
export const get = (id: string) => getJSON<{ etag: string; plugin: PluginDetail }>(at(id));
export const iconURL = (id: string) => `${at(id)}/icons/current`;

// A package file goes up as it is; the answer is its inspect report, nothing installed yet.
export async function stage(file: Blob): Promise<Reply<Stage>> {
  let res: Response;
  try {
    res = await fetch(`${base}/stages`, { method: 'POST', body: file, headers: { 'Content-Type': 'application/vnd.zar.plugin+zip' }, credentials: 'same-origin' });
  } catch {
    return { ok: false, status: 0, message: '' };
  }
  const text = await res.text().catch(() => '');
  if (!res.ok) return { ok: false, status: res.status, message: text.trim() || `${res.status} ${res.statusText}` };
  return { ok: true, value: JSON.parse(text) as Stage, headers: res.headers };
}

export interface CatalogEntry {
  id: string;
  name: string;
  version: string;
  description: string;
  tagline?: string;
  release_url: string;
  publisher_name?: string;
  homepage?: string;
}

export const catalog = () => getJSON<{ catalog_url: string; catalog: { title?: string; plugins: CatalogEntry[] | null } }>(`${base}/catalog`);
export const stageRemote = (url: string) => sendJSON<Stage>('POST', `${base}/stages/remote`, { release_url: url });
export const install = (s: Stage) =>
  sendJSON<{ etag: string }>('POST', `${at(s.report.id)}/install`, { stage_token: s.stage_token, archive_digest: s.archive_digest, content_digest: s.content_digest });
export const approve = (id: string, digest: string, etag: string) => change<{ etag: string }>('POST', `${at(id)}/approve`, etag, { content_digest: digest });
export const setGrants = (id: string, digest: string, grants: Grant[], etag: string) =>
  change<{ etag: string }>('PUT', `${at(id)}/grants`, etag, { content_digest: digest, grants });
export const enable = (id: string, digest: string, etag: string, acknowledgeRepacked = false) =>
  change<{ etag: string }>('POST', `${at(id)}/enable`, etag, { content_digest: digest, acknowledge_version_repacked: acknowledgeRepacked });
export const disable = (id: string, digest: string) => change<{ etag: string }>('POST', `${at(id)}/disable`, '', { content_digest: digest });
export const update = (id: string, s: Stage, etag: string, acknowledgeRepacked: boolean) =>
  change<{ etag: string }>('POST', `${at(id)}/update`, etag, {
    stage_token: s.stage_token,
    archive_digest: s.archive_digest,
    content_digest: s.content_digest,
    acknowledge_version_repacked: acknowledgeRepacked,
  });
export const rollback = (id: string, digest: string, etag: string) => change<{ etag: string }>('POST', `${at(id)}/rollback`, etag, { content_digest: digest });
export const quarantine = (id: string, digest: string, reason: string, etag: string) =>
  change<{ etag: string }>('POST', `${at(id)}/quarantine`, etag, { content_digest: digest, reason });
export const removeRelease = (id: string, digest: string, etag: string) =>
  change<{ etag: string }>('DELETE', `${at(id)}/releases/${encodeURIComponent(digest)}`, etag, {});
export const purgeState = (id: string) => sendJSON<unknown>('DELETE', `${at(id)}/state`, { confirm: true });

export interface SettingsField {
  key: string;
  type: 'string' | 'boolean' | 'integer';
  title: string;
  description?: string;
  default?: unknown;
  enum?: unknown[];
}

export interface Settings {
  title: string;
  hint?: string;
  fields: SettingsField[];
  values: Record<string, unknown>;
  etag: string;
}

const settingsAt = (id: string) => `/api/v1/plugin-settings/${encodeURIComponent(id)}`;
export const settings = (id: string, digest: string) => getJSON<Settings>(`${settingsAt(id)}?content_digest=${encodeURIComponent(digest)}`);
// Saved only over the version read: a change made elsewhere meanwhile is refused (409).
export const saveSettings = (id: string, digest: string, values: Record<string, unknown>, etag: string) =>
  change<Settings>('PUT', settingsAt(id), etag, { content_digest: digest, values });

export interface TrustKey {
  key_id: string;
  algorithm: string;
  public_key: string;
  display_name: string;
  allowed_plugin_ids: string[] | null;
  created_at: string;
  created_by: string;
  expires_at?: string;
  revoked_at?: string;
  revoked_by?: string;
}

export interface TrustStore {
  updated_at?: string;
  keys: TrustKey[] | null;
}

export const trustStore = () => getJSON<TrustStore>(`${base}/trust-store`);
export const addKey = (key: { key_id: string; public_key: string; display_name: string; allowed_plugin_ids: string[] }, version: string) =>
  change<TrustStore>('POST', `${base}/trust-store/keys`, version, key);
export const revokeKey = (id: string, version: string) =>
  change<TrustStore>('POST', `${base}/trust-store/keys/${encodeURIComponent(id)}/revoke`, version, {});

export interface JobUnit {
  index: number;
  status: string;
  committed_paths?: string[];
  error?: string;
}

export interface Job {
  id: string;
  plugin_id: string;
  kind: string;
  source_path: string;
  state: string;
  progress: { stage?: string; unit_index?: number; completed?: number; total?: number };
  units?: JobUnit[];
  error?: string;
  created_at: string;
  updated_at: string;
}

export interface JobEvent {
  seq: number;
  at: string;
  kind: string;
  level?: string;
  message?: string;
  state?: string;
}

export const jobs = () => getJSON<{ jobs: Job[] | null }>('/api/v1/plugin-jobs');
export const jobEvents = (id: string, after: number) =>
  getJSON<{ job: Job; events: JobEvent[] | null; after: number; done: boolean }>(`/api/v1/plugin-jobs/${encodeURIComponent(id)}/events?after=${after}`);
export const cancelJob = (id: string) => sendJSON<{ job: Job }>('POST', `/api/v1/plugin-jobs/${encodeURIComponent(id)}/cancel`, {});
