// The server's routes as the interface calls them. Every call answers a Reply: the
// value, or the status and the server's own message, so screens show what went wrong
// instead of catching.
import { baseName, encodePath, isServedWhole, type FileRecord } from './paths';

export type Reply<T> =
  | { ok: true; value: T; headers: Headers }
  | { ok: false; status: number; message: string };

let unauthorized: () => void = () => {};

// Called when a guarded route answers 401: the session ended or was never made.
export function onUnauthorized(f: () => void): void {
  unauthorized = f;
}

async function call<T>(
  method: string,
  url: string,
  body: BodyInit | null,
  headers: Record<string, string>,
  read: (r: Response) => Promise<T>,
  signal?: AbortSignal,
): Promise<Reply<T>> {
  let res: Response;
  try {
    res = await fetch(url, { method, body, headers, credentials: 'same-origin', signal });
  } catch (e) {
    return { ok: false, status: 0, message: signal?.aborted ? 'cancelled' : 'The server cannot be reached.' };
  }
  if (!res.ok) {
    const message = (await res.text().catch(() => '')).trim() || `${res.status} ${res.statusText}`;
    if (res.status === 401 && !url.endsWith('/api/v1/login')) unauthorized();
    return { ok: false, status: res.status, message };
  }
  return { ok: true, value: await read(res), headers: res.headers };
}

const asJSON = async (r: Response) => (r.status === 204 ? null : await r.json());
const asText = (r: Response) => r.text();

export function getJSON<T>(url: string): Promise<Reply<T>> {
  return call('GET', url, null, {}, asJSON);
}

export function sendJSON<T>(method: string, url: string, value: unknown): Promise<Reply<T>> {
  return call(method, url, JSON.stringify(value), { 'Content-Type': 'application/json' }, asJSON);
}

// JSON text sent as the user wrote it, such as a collection definition being checked.
export function sendJSONText<T>(method: string, url: string, text: string): Promise<Reply<T>> {
  return call(method, url, text, { 'Content-Type': 'application/json' }, asJSON);
}

export interface Project {
  name: string;
  root: string;
  readOnly: boolean;
  auth: boolean;
  user?: string;
  capabilities: string[];
  // The program's version and the shortcut chords, which the same answer carries.
  version?: string;
  keys?: Record<string, string>;
}

export interface Volume {
  id: string;
  path: string;
  home?: boolean;
  state?: string;
  files?: number;
}

export interface DirNode {
  name: string;
  path: string;
  files: number;
  bytes: number;
  modified?: string;
  symlink?: string;
}

export interface Listing {
  dir: string;
  dirs: DirNode[] | null;
  files: FileRecord[] | null;
  totalFiles?: number;
  offset?: number;
  truncated?: boolean;
  permissions?: string;
  modified?: string;
  symlink?: string;
  symlinkTargets?: Record<string, string>;
}

export interface TrashItem {
  id: string;
  original: string;
  name: string;
  kind: string;
  size: number;
  trashedAt: string;
  reason: string;
}

export interface FileOperation {
  id: string;
  kind: string;
  state: string;
  phase: string;
  paths: string[];
  dest?: string;
  outputPaths?: string[];
  completedBytes: number;
  totalBytes: number;
  completedFiles: number;
  totalFiles: number;
  canCancel: boolean;
  error?: string;
}

export interface SavedFile {
  path: string;
  size: number;
  modified: string;
  version: string;
}

export interface TextWindow {
  text: string;
  version: string;
  size: number;
  truncated: boolean;
}

export const project = () => getJSON<Project>('/api/v1/project');
export const volumes = () => getJSON<Volume[]>('/api/v1/volumes');
export const fileRecord = (path: string) => getJSON<FileRecord>('/api/v1/files/' + encodePath(path));

export function browse(dir: string, offset: number, sort: string, order: string): Promise<Reply<Listing>> {
  const q = new URLSearchParams({ dir, offset: String(offset), limit: '100' });
  if (sort) q.set('sort', sort);
  if (order) q.set('order', order);
  return getJSON('/api/v1/browse?' + q.toString());
}

// Where a symbolic link points, as written in it: its folder's listing, at the page
// that holds the link, carries the targets of the links it lists.
export async function symlinkTarget(path: string, dir: string): Promise<string> {
  const r = await getJSON<Listing>('/api/v1/browse?' + new URLSearchParams({ dir, limit: '1', reveal: path }).toString());
  return r.ok ? r.value.symlinkTargets?.[path] ?? '' : '';
}

// The subfolders of a folder: every listing holds all of them, so one file is enough.
export function folders(dir: string): Promise<Reply<Listing>> {
  return getJSON('/api/v1/browse?' + new URLSearchParams({ dir, limit: '1' }).toString());
}

export function search(text: string, offset: number, sort = '', order = ''): Promise<Reply<Listing>> {
  const q = new URLSearchParams({ q: text, offset: String(offset), limit: '100', count: '1' });
  if (sort) q.set('sort', sort);
  if (order) q.set('order', order);
  return getJSON('/api/v1/search?' + q.toString());
}

export const contentURL = (path: string) => '/api/v1/content/' + encodePath(path);

// A format a file can be converted to, with the source's page count and size.
export interface ConvertTarget {
  format: string;
  ext: string;
  type: string;
  lossy: boolean;
  note?: string;
  pages?: number;
  width?: number;
  height?: number;
}

export interface ConvertResult {
  src: string;
  path: string;
  format: string;
  type: string;
  size: number;
  width?: number;
  height?: number;
  duration?: number;
  lossy: boolean;
  note?: string;
}

export const convertTargets = (path: string) => getJSON<ConvertTarget[] | null>('/api/v1/convert-targets/' + encodePath(path));
// The conversion lasts as long as its request: aborting the request cancels it on the server.
export function convert(req: { src: string; dest: string; maxEdge: number; page: number; dpi: number }, signal: AbortSignal): Promise<Reply<ConvertResult>> {
  return call('POST', '/api/v1/convert', JSON.stringify(req), { 'Content-Type': 'application/json' }, asJSON, signal);
}

// The largest window the content route hands out (its read limit for media and PDFs);
// the server cuts a longer request down to the limit of the file's type.
const widestWindow = 33554432;

// A file as the browser should open it: recordings whole with byte ranges, anything
// else as the widest window, since a window asked for without a length ends after
// 256 KiB.
export const originalURL = (path: string) => contentURL(path) + (isServedWhole(baseName(path)) ? '' : '?length=' + widestWindow);

// Whether the original comes whole in one window; a file larger than the server's read
// limit for its type does not, and is only downloaded.
export const opensWhole = (path: string) =>
  call('HEAD', originalURL(path), null, {}, async (r) => r.headers.get('X-Zar-Truncated') !== '1');

// What a symbolic link leads to, as the content route reads it through the link: the
// target's media type and size, which the index records only for the link itself.
export const linkedContent = (path: string) =>
  call('HEAD', contentURL(path), null, {}, async (r) => ({
    mime: (r.headers.get('Content-Type') ?? '').split(';')[0].trim(),
    size: Number(r.headers.get('X-Zar-Size') ?? 0),
  }));

// The whole of a file, read window after window, so a file larger than one window
// comes complete. A file that changes between two windows is refused rather than
// handed out as a mix of two versions.
export async function fileBytes(path: string): Promise<Reply<Blob>> {
  const parts: ArrayBuffer[] = [];
  let offset = 0;
  let size = 0;
  let version = '';
  do {
    const r = await call('GET', `${contentURL(path)}?offset=${offset}&length=${widestWindow}`, null, {}, async (res) => ({
      bytes: await res.arrayBuffer(),
      size: Number(res.headers.get('X-Zar-Size') ?? 0),
      version: res.headers.get('X-Zar-Version') ?? '',
    }));
    if (!r.ok) return r;
    if (offset > 0 && (r.value.version !== version || r.value.size !== size))
      return { ok: false, status: 409, message: 'The file changed while it was downloaded; download it again.' };
    ({ size, version } = r.value);
    if (r.value.bytes.byteLength === 0 && offset < size) return { ok: false, status: 0, message: 'The file ended before its size; download it again.' };
    parts.push(r.value.bytes);
    offset += r.value.bytes.byteLength;
  } while (offset < size);
  return { ok: true, value: new Blob(parts), headers: new Headers() };
}

// The listing's thumbnail of a file. The file's modification time rides along so a
// changed file is not answered from the minute the browser may keep the old one.
export function thumbURL(path: string, modified?: string): string {
  return '/api/v1/thumb/' + encodePath(path) + (modified ? '?v=' + encodeURIComponent(modified) : '');
}

// What the thumbnail route answers: a picture, or the request to paint one from the
// type's icon template (204), with the version the upload must carry.
export type ThumbAnswer = { picture: Blob } | { paint: { type: string; role: string; version: string } } | null;

export async function thumb(path: string, modified?: string): Promise<ThumbAnswer> {
  const r = await call('GET', thumbURL(path, modified), null, {}, async (res) => res);
  if (!r.ok) return null;
  const res = r.value;
  if (res.status === 204) {
    const type = res.headers.get('X-Zar-Type') ?? '';
    const version = res.headers.get('X-Zar-Version') ?? res.headers.get('ETag') ?? '';
    return type && version ? { paint: { type, role: res.headers.get('X-Zar-Thumb-Role') || 'icon', version } } : null;
  }
  return { picture: await res.blob() };
}

// Stores a painted thumbnail; the server refuses it (409) once the file has changed
// since the version was handed out.
export const putThumb = (path: string, jpeg: Blob, version: string) =>
  call<null>('PUT', '/api/v1/thumb/' + encodePath(path), jpeg, { 'Content-Type': 'image/jpeg', 'If-Match': version }, asJSON);

const typeRenderURL = (type: string, path: string, role: string) =>
  `/api/v1/types/${encodeURIComponent(type)}/${encodePath(path)}/render` + (role ? '?role=' + encodeURIComponent(role) : '');

// A typed document drawn through one of its type's templates, as an HTML fragment.
export const typeRender = (type: string, path: string, role: string) => call('GET', typeRenderURL(type, path, role), null, {}, asText);

// Renders unsaved content of a document: the server parses it by the type's schema
// first, so a refusal (422) says the content would not read back as this type.
export const typeCheck = (type: string, path: string, content: string) =>
  call('POST', typeRenderURL(type, path, ''), content, { 'Content-Type': 'application/json' }, asText);

export const renderURL = (path: string, edge: number) => '/api/v1/render/' + encodePath(path) + '?edge=' + edge;

export interface Exif {
  camera?: string;
  datetime?: string;
  gps?: string;
}

export const exif = (path: string) => getJSON<Exif>('/api/v1/exif/' + encodePath(path));

// Covers are filed under the folder as given; the empty folder is the home root.
const coversURL = (folder: string) => '/api/v1/covers' + (folder ? '/' + encodePath(folder) : '');
export const covers = () => getJSON<Record<string, string[] | null>>('/api/v1/covers');
export const addCover = (folder: string, image: string) => sendJSON<string[] | null>('PUT', coversURL(folder), { image });
export const removeCover = (folder: string, image: string) =>
  call<string[] | null>('DELETE', coversURL(folder) + '?image=' + encodeURIComponent(image), null, {}, asJSON);

// The most a save takes; a text up to it is read in one window, so it can be edited whole.
export const saveLimit = 2097152;

export function readText(path: string): Promise<Reply<TextWindow>> {
  return call('GET', `${contentURL(path)}?length=${saveLimit}`, null, {}, async (r) => ({
    text: await asText(r),
    version: r.headers.get('X-Zar-Version') ?? '',
    size: Number(r.headers.get('X-Zar-Size') ?? 0),
    truncated: r.headers.get('X-Zar-Truncated') === '1',
  }));
}

// The version read with the text goes back as If-Match, so a save over a file that
// changed in between is refused (409) instead of losing the other change.
export function saveText(path: string, text: string, version: string): Promise<Reply<SavedFile>> {
  const headers: Record<string, string> = { 'Content-Type': 'text/plain; charset=utf-8' };
  if (version) headers['If-Match'] = version;
  return call('PUT', contentURL(path), text, headers, asJSON);
}

export const login = (name: string, password: string) => sendJSON<null>('POST', '/api/v1/login', { name, password });
export const logout = () => sendJSON<null>('POST', '/api/v1/logout', {});
export const about = () => call('GET', '/api/v1/about', null, {}, asText);

export const createFile = (dir: string, name: string) => sendJSON<{ path: string }>('POST', '/api/v1/fs/create', { dir, name });
export const makeFolder = (dir: string, name: string) => sendJSON<{ path: string }>('POST', '/api/v1/fs/mkdir', { dir, name });
// A new file of any bytes; an existing file of that name is refused, never replaced.
export const createBinary = (path: string, bytes: Blob) =>
  call<{ path: string; size: number }>('POST', '/api/v1/binary/' + encodePath(path), bytes, { 'Content-Type': bytes.type || 'application/octet-stream' }, asJSON);
export const rename = (path: string, name: string) => sendJSON<{ path: string }>('POST', '/api/v1/fs/rename', { path, name });
export const trash = (paths: string[]) => sendJSON<TrashItem[]>('POST', '/api/v1/fs/trash', { paths });
export const trashList = () => getJSON<TrashItem[]>('/api/v1/fs/trash');
export const restore = (ids: string[]) => sendJSON<TrashItem[]>('POST', '/api/v1/fs/restore', { ids });
export const purge = (ids: string[], all = false) => sendJSON<null>('POST', '/api/v1/fs/purge', { ids, all });

export const startOperation = (kind: 'copy' | 'move', paths: string[], dest: string) =>
  sendJSON<FileOperation>('POST', '/api/v1/fs/operations', { kind, paths, dest });
export const operation = (id: string) => getJSON<FileOperation>('/api/v1/fs/operations/' + encodeURIComponent(id));
export const dismissOperation = (id: string) =>
  sendJSON<FileOperation>('DELETE', '/api/v1/fs/operations/' + encodeURIComponent(id), {});

export interface Tag {
  id: string;
  name: string;
  color?: string;
  direct?: boolean;
  source?: string;
}

export interface Bookmark {
  id: string;
  title: string;
  href: string;
}

export const tags = () => getJSON<Tag[]>('/api/v1/tags');
export const tagsFor = (path: string) => getJSON<Tag[]>('/api/v1/path-tags/' + encodePath(path));
export const createTag = (name: string) => sendJSON<Tag>('POST', '/api/v1/tags', { name });
export const tagPath = (id: string, path: string) =>
  sendJSON<Tag>('PUT', `/api/v1/tags/${encodeURIComponent(id)}/paths/${encodePath(path)}`, {});
export const untagPath = (id: string, path: string) =>
  sendJSON<null>('DELETE', `/api/v1/tags/${encodeURIComponent(id)}/paths/${encodePath(path)}`, {});

export interface MenuNode {
  id?: string;
  group?: string;
  label?: string;
  icon?: string;
  items?: MenuNode[];
}

export interface MenuFile {
  v: number;
  bar?: MenuNode[];
  menu?: MenuNode[];
  hidden?: string[];
  bookmarks?: Bookmark[];
}

export interface ResolvedMenu {
  id: string;
  kind: 'item' | 'group' | 'bookmarks';
  label: string;
  href?: string;
  icon?: string;
  items?: ResolvedMenu[];
}

export interface MenuItem {
  id: string;
  label: string;
  href?: string;
  slot: string;
}

export interface MenuView {
  bar: ResolvedMenu[];
  menu: ResolvedMenu[];
  hidden: MenuItem[];
  catalog: MenuItem[];
  bookmarks: Bookmark[] | null;
  authored: MenuFile | null;
  layout: MenuFile;
}

export const menus = () => getJSON<MenuView>('/api/v1/menus');
// Answers 304 while the menus are still those of the tag given.
export const menusSince = (etag: string) => call<MenuView>('GET', '/api/v1/menus', null, { 'If-None-Match': etag }, asJSON);
export const setMenus = (file: MenuFile) => sendJSON<MenuView>('PATCH', '/api/v1/menus', { ...file, reset: false });
export const addBookmark = (title: string, href: string) => sendJSON<MenuView>('POST', '/api/v1/menus/bookmarks', { title, href });
export const removeBookmark = (id: string) => sendJSON<MenuView>('DELETE', '/api/v1/menus/bookmarks/' + encodeURIComponent(id), {});

export interface CompileOperation {
  phase: string;
  completed: number;
  total: number;
}

export interface CompileStatus {
  present: boolean;
  stale: boolean;
  out?: string;
  stamp?: { pages?: { path: string }[] | null };
  operation?: CompileOperation;
}

export const compileStatus = (tree: string) => getJSON<CompileStatus>('/api/v1/compile/status?tree=' + encodeURIComponent(tree));
export const compile = (tree: string) => sendJSON<{ out: string; pages?: { path: string }[] | null; warnings?: string[] | null }>('POST', '/api/v1/compile', { tree });
export const siteURL = (exportPath: string) => '/api/v1/site/' + encodePath(exportPath);
export const liveURL = (tree: string) => '/api/v1/live/' + encodePath(tree) + '/';

export interface LinkState {
  path: string;
  target: string;
  targetKind?: string;
  resolved?: string;
  state: string;
}

export const resolveLink = (path: string) => getJSON<LinkState>('/api/v1/link-resolve/' + encodePath(path));
// Points a link at a new target, only while the link is still at the version read.
export const retargetLink = (link: string, target: string, version: string) =>
  call<{ path: string }>('POST', '/api/v1/fs/link-retarget', JSON.stringify({ link, target }), { 'Content-Type': 'application/json', 'If-Match': version }, asJSON);

export interface EditorField {
  key: string;
  widget: string;
  values?: string[] | null;
  refType?: string;
}

export interface FieldInfo {
  key: string;
  kind: string;
  required?: boolean;
  values?: string[] | null;
}

export interface DocType {
  id: string;
  extension: string;
  label?: string;
  enabled?: boolean;
  hasBlocks?: boolean;
  columns?: string[] | null;
  facets?: string[] | null;
  sort?: string;
  noneToken?: string;
  editor?: EditorField[] | null;
  labels?: Record<string, string> | null;
  roles?: string[] | null;
  fields?: FieldInfo[] | null;
}

export interface TypedDocs {
  docs: { path: string; title: string }[] | null;
}

export const typeDocs = (type: string, q: string) =>
  getJSON<TypedDocs>(`/api/v1/types/${encodeURIComponent(type)}/docs?limit=100` + (q ? '&q=' + encodeURIComponent(q) : ''));

let typeList: Promise<Reply<DocType[]>> | null = null;
// The type catalogue changes only when a type file is edited; one read per page is enough.
export const docTypes = () => (typeList ??= getJSON<DocType[]>('/api/v1/types'));

export interface CanvasNode {
  id: string;
  type: string;
  x: number;
  y: number;
  width: number;
  height: number;
  color?: string;
  text?: string;
  file?: string;
  url?: string;
  label?: string;
  target?: { path: string; exists: boolean; name: string };
}

export interface CanvasView {
  nodes: CanvasNode[] | null;
  edges: CanvasEdge[] | null;
}

export const canvases = () => getJSON<CanvasSummary[] | null>('/api/v1/canvases');
export const canvas = (path: string) => getJSON<CanvasView>('/api/v1/canvas/' + encodePath(path));

export interface CanvasEdge {
  id: string;
  fromNode: string;
  toNode: string;
  fromSide?: string;
  toSide?: string;
  fromEnd?: string;
  toEnd?: string;
  color?: string;
  label?: string;
}

export interface CanvasSummary {
  path: string;
  name: string;
  nodes: number;
  edges: number;
  broken: number;
  modified: string;
}

// One listed document of a type: its listing values by key (lists as lists).
export interface DocSummary {
  path: string;
  name: string;
  title: string;
  excerpt?: string;
  cover?: string;
  blocks?: number;
  broken?: number;
  modified: string;
  values?: Record<string, string | string[]> | null;
  props?: Record<string, string> | null;
}

export interface TypeListing {
  type: string;
  docs: DocSummary[] | null;
  fields?: { key: string; label: string; core?: boolean; docs: number; distinct: number }[] | null;
  facets?: Record<string, { value: string; docs: number }[] | null> | null;
  missing?: Record<string, number> | null;
  total: number;
  offset: number;
  limit: number;
  sort?: string;
  order?: string;
}

export const typeListing = (type: string, query: URLSearchParams) =>
  getJSON<TypeListing>(`/api/v1/types/${encodeURIComponent(type)}/docs?` + query.toString());

// A tag with what carries it: the tagged folders and every indexed file in or under them.
export interface TagCollection {
  tag: Tag & { files?: number };
  dirs: { name: string; path: string; files: number; bytes: number }[] | null;
  files: FileRecord[] | null;
}

export interface TagIndex {
  tags: Tag[] | null;
  // Each tagged path with the ids of its own tags.
  direct: Record<string, string[]> | null;
}

export const tagIndex = () => getJSON<TagIndex>('/api/v1/tags/index');
export const tagFiles = (id: string) => getJSON<TagCollection>(`/api/v1/tags/${encodeURIComponent(id)}/files`);
export const createColoredTag = (name: string, color: string) => sendJSON<Tag>('POST', '/api/v1/tags', { name, color });
export const recolorTag = (id: string, color: string) => sendJSON<Tag>('PATCH', `/api/v1/tags/${encodeURIComponent(id)}`, { color });
export const deleteTag = (id: string) => call<null>('DELETE', `/api/v1/tags/${encodeURIComponent(id)}`, null, {}, asJSON);
export interface CountBytes {
  files: number;
  bytes: number;
}

export interface Statistics {
  files: number;
  links?: number;
  directories: number;
  bytes: number;
  lines: number;
  textFiles: number;
  binaryFiles: number;
  textBytes: number;
  binaryBytes: number;
  extensions: ({ extension: string } & CountBytes)[] | null;
  largestFiles: FileRecord[] | null;
  folders: ({ path: string } & CountBytes)[] | null;
  scannedAt?: string;
}

export interface ActivitySample {
  kind: string;
  path: string;
  name: string;
  at: string;
  size: number;
}

export interface Activity {
  since: string;
  added: number;
  changed: number;
  deleted: number;
  folders?: ({ path: string } & CountBytes)[] | null;
  samples?: ActivitySample[] | null;
}

export interface RecentFile extends FileRecord {
  firstSeen?: string;
}

export const stats = () => getJSON<Statistics>('/api/v1/stats');
export const activity = () => getJSON<Activity>('/api/v1/activity');
export const recent = () => getJSON<RecentFile[] | null>('/api/v1/recent?limit=100');

export interface ScanStatus {
  scanning: boolean;
  phase: string;
  files: number;
  total: number;
  directories: number;
  inspected: number;
  skipped: number;
  current: string;
  elapsedMs: number;
  phaseMs: number;
  startedAt?: string;
  finishedAt?: string;
  error?: string;
}

export interface VolumeSettings extends Volume {
  name?: string;
  kind?: string;
  indexMode?: string;
  readOnly?: boolean;
  pollSeconds?: number;
  scannedAt?: string;
}

export const scanStatus = () => getJSON<ScanStatus>('/api/v1/scan');
export const volumeSettings = () => getJSON<VolumeSettings[]>('/api/v1/volumes');
// The home volume scans through the project's own route; a 409 means a scan already runs.
export const startScan = (volume: string) =>
  sendJSON<ScanStatus>('POST', volume === 'home' ? '/api/v1/scan' : `/api/v1/volumes/${encodeURIComponent(volume)}/scan`, {});

export interface ProjectInfo extends Project {
  config: string;
  store: string;
  scannedAt: string | null;
  scanInterrupted?: boolean;
  version: string;
  commit: string;
  built: string;
  os: string;
  arch: string;
  features: Record<string, boolean>;
  keys: Record<string, string>;
  plugins: { catalog: string };
  scan: ScanStatus;
  workers: number;
  workersInProcess: boolean;
}

export interface ProjectPatch {
  name?: string;
  keys?: Record<string, string>;
}

// The project record with the version of its settings, which a change sends back as
// If-Match: settings changed by someone else meanwhile are refused (409), not overwritten.
export const projectSettings = () => getJSON<ProjectInfo>('/api/v1/project');
export const setProject = (patch: ProjectPatch, version: string) =>
  call<ProjectInfo>('PATCH', '/api/v1/project', JSON.stringify(patch), { 'Content-Type': 'application/json', ...(version ? { 'If-Match': version } : {}) }, asJSON);

// ---- Remote sync: remotes, bindings, listeners and runs ----
// No answer carries a credential; a secret typed into a form is sent once and kept
// only in the project's configuration file.

export interface SyncRemote {
  id: string;
  name: string;
  provider: string;
  endpoint: string;
  region: string;
  bucket: string;
  publicBase: string;
  pathStyle: boolean;
  createdAt: string;
  authMode?: string;
}

export interface RemoteWrite {
  name?: string;
  provider?: string;
  endpoint?: string;
  region?: string;
  bucket?: string;
  publicBase?: string;
  pathStyle?: boolean;
  accessKey?: string;
  secretKey?: string;
  username?: string;
  password?: string;
  authMode?: string;
  identityFile?: string;
  keyPassphrase?: string;
}

export interface SyncBinding {
  id: string;
  remoteId: string;
  kind: string;
  path: string;
  prefix: string;
  createdAt: string;
}

export interface SyncObject {
  id: string;
  bindingId: string;
  path: string;
  remoteKey: string;
  etag: string;
  size: number;
  lastPush: string;
}

export interface SyncListener {
  id: string;
  name: string;
  path: string;
  prefix: string;
  enabled: boolean;
  createdAt: string;
}

export interface SyncProgress {
  running: boolean;
  kind?: string;
  bindingId?: string;
  remoteName?: string;
  path?: string;
  current?: string;
  done: number;
  total: number;
  changed: number;
  skipped: number;
  error?: string;
  bindings?: boolean;
}

export interface SyncRunResult {
  uploaded?: number;
  downloaded?: number;
  skipped: number;
  objects: SyncObject[] | null;
}

export interface EndpointScriptInfo {
  id: string;
  name: string;
  filename: string;
}

export interface ShellStatus {
  scan: ScanStatus;
  sync: SyncProgress;
}

const syncBase = '/api/v1/sync';
const seg = encodeURIComponent;
export const syncRemotes = () => getJSON<SyncRemote[]>(`${syncBase}/remotes`);
export const addSyncRemote = (w: RemoteWrite) => sendJSON<SyncRemote>('POST', `${syncBase}/remotes`, w);
export const changeSyncRemote = (id: string, w: RemoteWrite) => sendJSON<SyncRemote>('PATCH', `${syncBase}/remotes/${seg(id)}`, w);
export const removeSyncRemote = (id: string) => sendJSON<null>('DELETE', `${syncBase}/remotes/${seg(id)}`, {});
export const testSyncRemote = (id: string) => sendJSON<null>('POST', `${syncBase}/remotes/${seg(id)}/test`, {});
export const rotateSyncRemoteKey = (id: string) => sendJSON<null>('POST', `${syncBase}/remotes/${seg(id)}/rotate`, {});
export const endpointScripts = () => getJSON<EndpointScriptInfo[]>(`${syncBase}/endpoint-scripts`);
export const endpointScriptHref = (remote: string, script: string) => `${syncBase}/remotes/${seg(remote)}/endpoint-scripts/${seg(script)}`;
export const syncBindings = () => getJSON<SyncBinding[]>(`${syncBase}/bindings`);
export const addSyncBinding = (remoteId: string, path: string, prefix: string) => sendJSON<SyncBinding>('POST', `${syncBase}/bindings`, { remoteId, path, prefix });
export const removeSyncBinding = (id: string) => sendJSON<null>('DELETE', `${syncBase}/bindings/${seg(id)}`, {});
// A run lasts as long as its request: aborting the request cancels the run on the server.
export async function syncRun(kind: 'push' | 'pull', id: string, signal: AbortSignal): Promise<Reply<SyncRunResult>> {
  let res: Response;
  try {
    res = await fetch(`${syncBase}/${kind}/${seg(id)}`, { method: 'POST', body: '{}', headers: { 'Content-Type': 'application/json' }, credentials: 'same-origin', signal });
  } catch (e) {
    return { ok: false, status: 0, message: signal.aborted ? 'cancelled' : 'The server cannot be reached.' };
  }
  if (!res.ok) {
    if (res.status === 401) unauthorized();
    return { ok: false, status: res.status, message: (await res.text().catch(() => '')).trim() || `${res.status} ${res.statusText}` };
  }
  return { ok: true, value: await res.json(), headers: res.headers };
}
export const syncProgress = () => getJSON<SyncProgress>(`${syncBase}/progress`);
export const syncListeners = () => getJSON<SyncListener[]>(`${syncBase}/listeners`);
export const addSyncListener = (name: string, path: string, prefix: string, enabled: boolean) =>
  sendJSON<SyncListener>('POST', `${syncBase}/listeners`, { name, path, prefix, enabled });
export const changeSyncListener = (id: string, change: { enabled?: boolean; name?: string }) => sendJSON<SyncListener>('PATCH', `${syncBase}/listeners/${seg(id)}`, change);
export const removeSyncListener = (id: string) => sendJSON<null>('DELETE', `${syncBase}/listeners/${seg(id)}`, {});
export const rotateSyncListener = (id: string) => sendJSON<null>('POST', `${syncBase}/listeners/${seg(id)}/rotate`, {});
export const shellStatus = () => getJSON<ShellStatus>('/api/v1/status/summary');

// ---- Shared rooms ----

export interface RoomMember {
  personKey: string;
  deviceKey: string;
  role: string;
}

export interface RoomParticipant extends RoomMember {
  displayName?: string;
  online: boolean;
}

export interface RoomInvite {
  token?: string;
  role: string;
  expiresAt: number;
  createdAt: number;
}

export interface RoomActivity {
  summary: string;
  path?: string;
  at?: number;
}

export interface RoomBinding {
  bind: string;
  volumeId: string;
  hostPath: string;
  hub: string;
  roomId: string;
  roomName?: string;
  role?: string;
  canInvite?: boolean;
  canWrite?: boolean;
  members?: RoomMember[];
  participants?: RoomParticipant[];
  invites?: RoomInvite[];
  pending?: number;
  outboundPending?: number;
  connection?: string;
  syncPhase?: string;
  syncProgress?: { completed: number; total: number };
  lastSyncAt?: number;
  activity?: RoomActivity[];
  conflictCount?: number;
  conflicts?: string[];
  state: string;
  lastError?: string;
  paused?: boolean;
  closed?: boolean;
}

export interface RoomsStatus {
  project: string;
  identityFolder?: string;
  displayName?: string;
  hub?: string;
  bindings: RoomBinding[] | null;
}

const mp = '/api/v1/multiplayer';
export const roomsStatus = () => getJSON<RoomsStatus>(`${mp}/status`);
export const setIdentityFolder = (path: string) => sendJSON<{ identityFolder: string }>('PUT', `${mp}/identity`, { path });
export const setDisplayName = (displayName: string) => sendJSON<{ displayName: string }>('PUT', `${mp}/display-name`, { displayName });
export const createRoom = (hub: string, bind: string, name: string) => sendJSON<unknown>('POST', `${mp}/create`, { hub, bind, name });
export const joinRoom = (hub: string, bind: string, invite: string) => sendJSON<unknown>('POST', `${mp}/join`, { hub, bind, invite });
export const inviteToRoom = (volumeId: string, role: string, ttlSeconds: number) => sendJSON<{ invite: string }>('POST', `${mp}/invite`, { volumeId, role, ttlSeconds });
export const revokeInvite = (volumeId: string, token: string) => sendJSON<null>('DELETE', `${mp}/invite/${encodeURIComponent(token)}`, { volumeId });
export const removeMember = (volumeId: string, personKey: string) => sendJSON<null>('DELETE', `${mp}/member`, { volumeId, personKey });
export const closeRoom = (volumeId: string) => sendJSON<null>('POST', `${mp}/close`, { volumeId });
export const pauseRoom = (volumeId: string, paused: boolean) => sendJSON<null>('POST', `${mp}/pause`, { volumeId, paused });
export const leaveRoom = (volumeId: string) => sendJSON<null>('POST', `${mp}/leave`, { volumeId });

// ---- Live notes ----
// The note's path in a route: its elements escaped, slashes and at signs kept.
const notePath = (path: string) => encodePath(path).replace(/%40/g, '@');
const live = '/api/v1/multiplayer/live/notes';
export interface LiveNoteEdit {
  path: string;
  title: string;
  body: string;
}
export const joinLiveNote = (path: string) => sendJSON<{ volumeId: string; roomPath: string; projectPath: string }>('POST', `${live}/join/${notePath(path)}`, null);
export const leaveLiveNote = (path: string) => sendJSON<null>('POST', `${live}/leave/${notePath(path)}`, null);
export const liveNoteSplice = (path: string, index: number, del: number, insert: string) => sendJSON<LiveNoteEdit>('POST', `${live}/splice/${notePath(path)}`, { index, del, insert });
export const liveNoteBody = (path: string) => getJSON<{ body: string; path: string }>(`${live}/export/${notePath(path)}`);
export const liveNoteCursor = (path: string, anchor: number, head: number) => sendJSON<null>('POST', `${live}/cursor/${notePath(path)}`, { anchor, head });
export const commitNote = (path: string) => sendJSON<SavedFile>('POST', `/api/v1/crdt/notes/commit/${notePath(path)}`, null);
