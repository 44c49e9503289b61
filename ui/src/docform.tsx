// A typed document (a note, an article, ...) as the form its type's editor describes.
// The fields the form knows are edited in place; every other member of the document
// is written back untouched. Saving carries the version read, like the text editor.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from './api';
import { useUnsaved } from './unsaved';
import { KeepMyText } from './keeptext';
import { keyLabel } from './paths';
import { notify } from './widgets';
import { PluginFrame } from './pluginframe';

type Doc = Record<string, unknown>;
type Obj = Record<string, unknown>;

const editable = new Set(['string', 'text', 'string-list', 'enum', 'intervals', 'file-ref', 'file-list', 'geometry']);

export function fieldValue(widget: string, v: unknown): string {
  if (widget === 'string-list') return Array.isArray(v) ? v.join(', ') : '';
  return typeof v === 'string' ? v : v == null ? '' : String(v);
}

export function setField(doc: Doc, widget: string, key: string, text: string): Doc {
  const value = widget === 'string-list' ? text.split(',').map((s) => s.trim()).filter((s) => s !== '') : text;
  return { ...doc, [key]: value };
}

const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const objects = (v: unknown): Obj[] => (Array.isArray(v) ? v.map((x) => (isObj(x) ? x : {})) : []);

// An RFC 3339 instant as a date-time input shows it, in this browser's time zone, to the
// minute (to the second when it has seconds); empty when the text is no instant.
export function toLocalInput(text: unknown): string {
  if (typeof text !== 'string' || !instant.test(text.trim())) return '';
  const d = new Date(text.trim());
  if (Number.isNaN(d.getTime())) return '';
  const p = (n: number) => String(n).padStart(2, '0');
  const secs = d.getSeconds() ? ':' + p(d.getSeconds()) : '';
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}${secs}`;
}

// A date-time input's value (local time) as the UTC instant documents store; empty
// when the input holds no complete date and time.
export function fromLocalInput(text: string): string {
  if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?$/.test(text)) return '';
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? '' : d.toISOString().replace(/\.000Z$/, 'Z');
}

const instant = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/i;

const positionOK = (p: unknown) =>
  Array.isArray(p) && (p.length === 2 || p.length === 3) && p.every((n) => typeof n === 'number' && Number.isFinite(n)) && Math.abs(p[0]) <= 180 && Math.abs(p[1]) <= 90;

// Why the server would refuse a field's value, as far as the form can tell; the server
// decides, this only explains its refusal at the field.
export function refusalHint(widget: string, required: boolean, v: unknown): string {
  switch (widget) {
    case 'intervals': {
      if (v != null && !Array.isArray(v)) return 'This must be a list of times.';
      const list = objects(v);
      if (required && list.length === 0) return 'At least one time is needed.';
      for (const iv of list) {
        const [a, b] = [String(iv.start ?? '').trim(), String(iv.end ?? '').trim()];
        if (!instant.test(a) || !instant.test(b)) return 'Each time needs a start and an end.';
        if (Date.parse(b) < Date.parse(a)) return 'The end is before the start.';
      }
      return '';
    }
    case 'file-list':
      return objects(v).some((f) => typeof f.file !== 'string' || !f.file.trim()) ? 'Each entry needs a file.' : '';
    case 'geometry': {
      if (!isObj(v) || typeof v.type !== 'string') return 'A geometry needs a GeoJSON type.';
      if (v.type.trim() === 'Point' && !positionOK(v.coordinates)) return 'Longitude goes from -180 to 180 and latitude from -90 to 90.';
      return '';
    }
    case 'file-ref':
      return v != null && typeof v !== 'string' ? 'This must be a path.' : '';
    case 'blocks': {
      if (!Array.isArray(v)) return 'An article needs its list of blocks.';
      const seen = new Set<string>();
      for (const b of objects(v)) {
        if (typeof b.type !== 'string' || !b.type) return 'Each block needs a type.';
        if (b.type === 'file' && (typeof b.file !== 'string' || !b.file.trim())) return 'Each file block needs a file.';
        if (typeof b.id === 'string' && b.id) {
          if (seen.has(b.id)) return `Two blocks have the id “${b.id}”.`;
          seen.add(b.id);
        }
      }
      return '';
    }
  }
  return '';
}

// Why a value a plugin's widget hands back does not fit its field by the type's schema,
// or '' when it does. Only a fitting value is taken; the server still reads the whole
// document by the schema before it is saved.
export function widgetRefusal(kind: string, required: boolean, choices: string[], v: unknown): string {
  if (kind === 'string-list') {
    if (!Array.isArray(v) || v.some((x) => typeof x !== 'string')) return 'This field takes a list of texts.';
    if (required && v.length === 0) return 'This field needs at least one entry.';
    return '';
  }
  if (typeof v !== 'string') return 'This field takes a text.';
  if (kind === 'enum' && choices.length > 0 && !choices.includes(v)) return `“${v}” is not one of ${choices.join(', ')}.`;
  if (kind === 'string' && /[\r\n]/.test(v)) return 'This field takes a single line.';
  if (required && v.trim() === '') return 'This field is required.';
  return '';
}

// The field kinds a plugin's widget may edit; a field of another kind is judged by the
// kind the widget declares.
const widgetKinds = new Set(['string', 'text', 'enum', 'string-list']);

interface WidgetContribution {
  plugin_id: string;
  contribution_id: string;
  catalog_id: string;
  title: string;
  field_kind: string;
  browser_entry: string;
  content_digest: string;
  bridge_operations: string[];
}

const isPluginWidget = (widget: string) => widget.startsWith('plugin:');

// A publication date as a date input holds it: a plain calendar date. Any other text
// stays a text, which the article format allows.
export const isCalendarDate = (v: unknown) => typeof v === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(v) && !Number.isNaN(Date.parse(v));

// The list with item i moved by delta places; unchanged at either end.
export function moveItem<T>(list: T[], i: number, delta: number): T[] {
  const j = i + delta;
  if (i < 0 || i >= list.length || j < 0 || j >= list.length) return list;
  const out = [...list];
  [out[i], out[j]] = [out[j], out[i]];
  return out;
}

// The members whose values differ between two documents.
export function changedKeys(a: Doc, b: Doc): string[] {
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  return [...keys].filter((k) => JSON.stringify(a[k]) !== JSON.stringify(b[k]));
}

// Keeps a draft of what the user types in an input whose value the document takes only
// once it parses, so a half-typed number or date is neither lost nor stored. `ok`
// answers the document value for a text, or undefined when it does not parse.
function Draft({ shown, ok, onValue, onProblem, problem, ...input }: {
  shown: string;
  ok: (text: string) => unknown;
  onValue: (v: unknown) => void;
  onProblem: (msg: string) => void;
  problem: string;
  type: 'number' | 'datetime-local';
  step?: string;
  readOnly: boolean;
}) {
  const [text, setText] = useState(shown);
  const [sent, setSent] = useState(shown);
  useEffect(() => {
    if (shown !== sent) {
      setText(shown);
      setSent(shown);
    }
  }, [shown]);
  return (
    <input
      {...input}
      value={text}
      onInput={(e) => {
        const t = e.currentTarget.value;
        setText(t);
        const v = ok(t);
        if (v === undefined) return onProblem(problem);
        onProblem('');
        setSent(t);
        onValue(v);
      }}
    />
  );
}

type WidgetProps = {
  field: api.EditorField;
  value: unknown;
  set: (v: unknown) => void;
  problem: (id: string, msg: string) => void;
  readOnly: boolean;
};

function Intervals({ field, value, set, problem, readOnly }: WidgetProps) {
  const list = objects(value);
  const put = (i: number, member: 'start' | 'end', v: unknown) => set(list.map((iv, j) => (j === i ? { ...iv, [member]: v } : iv)));
  const date = (t: string) => fromLocalInput(t) || undefined;
  return (
    <div class="rowlist">
      {list.map((iv, i) => (
        <div class="rowitem" key={i}>
          {(['start', 'end'] as const).map((m) => (
            <label key={m}>
              {m === 'start' ? 'From' : 'To'}
              <Draft
                type="datetime-local"
                readOnly={readOnly}
                shown={toLocalInput(iv[m])}
                ok={date}
                onValue={(v) => put(i, m, v)}
                onProblem={(msg) => problem(`${field.key}.${i}.${m}`, msg)}
                problem="Enter a date and time."
              />
            </label>
          ))}
          {!readOnly && (
            <button type="button" class="link" aria-label={`Remove time ${i + 1}`} onClick={() => set(list.filter((_, j) => j !== i))}>
              Remove
            </button>
          )}
        </div>
      ))}
      {!readOnly && (
        <button
          type="button"
          onClick={() => {
            const now = new Date();
            now.setMinutes(0, 0, 0);
            const start = now.toISOString().replace(/\.000Z$/, 'Z');
            set([...list, { start, end: new Date(now.getTime() + 3600000).toISOString().replace(/\.000Z$/, 'Z') }]);
          }}
        >
          Add time
        </button>
      )}
    </div>
  );
}

function FileList({ field, value, set, readOnly }: WidgetProps) {
  const list = objects(value);
  const put = (i: number, member: string, v: string) => set(list.map((f, j) => (j === i ? { ...f, [member]: v } : f)));
  return (
    <div class="rowlist">
      {list.map((f, i) => (
        <div class="rowitem" key={i}>
          {(['file', 'caption', 'alt', 'credit'] as const).map((m) => (
            <label key={m}>
              {m === 'file' ? 'File' : m === 'alt' ? 'Alternative text' : m === 'caption' ? 'Caption' : 'Credit'}
              <input readOnly={readOnly} value={typeof f[m] === 'string' ? (f[m] as string) : ''} onInput={(e) => put(i, m, e.currentTarget.value)} />
            </label>
          ))}
          {!readOnly && (
            <button type="button" class="link" aria-label={`Remove ${field.key} entry ${i + 1}`} onClick={() => set(list.filter((_, j) => j !== i))}>
              Remove
            </button>
          )}
        </div>
      ))}
      {!readOnly && (
        <button type="button" onClick={() => set([...list, { file: '' }])}>
          Add file
        </button>
      )}
    </div>
  );
}

// A reference to another document, offered from the documents of the type it names.
function FileRef({ field, value, set, readOnly }: WidgetProps) {
  const [choices, setChoices] = useState<{ path: string; title: string }[]>([]);
  useEffect(() => {
    if (field.refType) api.typeDocs(field.refType, '').then((r) => r.ok && setChoices(r.value.docs ?? []));
  }, [field.refType]);
  const listID = `refs-${field.key}`;
  const text = typeof value === 'string' ? value : '';
  return (
    <div class="refinput">
      <input readOnly={readOnly} list={listID} value={text} placeholder={field.refType ? `a ${field.refType} document` : 'a project path'} onInput={(e) => set(e.currentTarget.value)} />
      <datalist id={listID}>
        {choices.map((c) => (
          <option key={c.path} value={c.path}>
            {c.title}
          </option>
        ))}
      </datalist>
    </div>
  );
}

// A point as two numbers; any other geometry as its GeoJSON text.
function Geometry({ field, value, set, problem, readOnly }: WidgetProps) {
  const point = !isObj(value) || value.type === 'Point';
  if (point) {
    const g: Obj = isObj(value) ? value : { type: 'Point' };
    const at = Array.isArray(g.coordinates) ? (g.coordinates as unknown[]) : [];
    const num = (t: string) => (t.trim() !== '' && Number.isFinite(Number(t)) ? Number(t) : undefined);
    const put = (i: number, n: unknown) => {
      const c = [at[0] ?? 0, at[1] ?? 0, ...at.slice(2)];
      c[i] = n;
      set({ ...g, type: 'Point', coordinates: c });
    };
    return (
      <div class="rowitem">
        {(['Longitude', 'Latitude'] as const).map((name, i) => (
          <label key={name}>
            {name}
            <Draft
              type="number"
              step="any"
              readOnly={readOnly}
              shown={typeof at[i] === 'number' ? String(at[i]) : ''}
              ok={num}
              onValue={(n) => put(i, n)}
              onProblem={(msg) => problem(`${field.key}.${i}`, msg)}
              problem="Enter a number."
            />
          </label>
        ))}
      </div>
    );
  }
  return <GeoJSON value={value} set={set} problem={(msg) => problem(field.key, msg)} readOnly={readOnly} />;
}

function GeoJSON({ value, set, problem, readOnly }: { value: unknown; set: (v: unknown) => void; problem: (msg: string) => void; readOnly: boolean }) {
  const [text, setText] = useState(JSON.stringify(value, null, 2));
  return (
    <textarea
      class="geojson"
      aria-label="GeoJSON"
      readOnly={readOnly}
      value={text}
      onInput={(e) => {
        const t = e.currentTarget.value;
        setText(t);
        let v: unknown;
        try {
          v = JSON.parse(t);
        } catch {
          v = undefined;
        }
        problem(isObj(v) ? '' : 'Enter a GeoJSON object.');
        if (isObj(v)) set(v);
      }}
    />
  );
}

const fileMembers = [
  ['file', 'File'],
  ['alt', 'Alternative text'],
  ['caption', 'Caption'],
  ['credit', 'Credit'],
] as const;

// The article's body: its blocks in order, each a text or a file of the project with
// its alternative text, caption and credit. Ids and members the form does not know
// stay with their block; a block of another type is kept as it is.
function Blocks({ value, set, readOnly }: { value: unknown; set: (v: unknown) => void; readOnly: boolean }) {
  const list = objects(value);
  const put = (i: number, member: string, v: string) => set(list.map((b, j) => (j === i ? { ...b, [member]: v } : b)));
  return (
    <div class="blocks">
      {list.length === 0 && <p class="meta">This article has no blocks yet.</p>}
      {list.map((b, i) => {
        const n = i + 1;
        const kind = typeof b.type === 'string' ? b.type : '';
        return (
          <fieldset key={i} class={'block block-' + (kind || 'unknown')} aria-label={`Block ${n}`}>
            <legend>
              Block {n}: {kind === 'text' ? 'text' : kind === 'file' ? 'file' : kind || 'no type'}
            </legend>
            {kind === 'text' && (
              <textarea aria-label={`Text of block ${n}`} readOnly={readOnly} value={typeof b.text === 'string' ? b.text : ''} onInput={(e) => put(i, 'text', e.currentTarget.value)} />
            )}
            {kind === 'file' && (
              <div class="rowitem">
                {fileMembers.map(([m, name]) => (
                  <label key={m}>
                    {name}
                    <input
                      readOnly={readOnly}
                      value={typeof b[m] === 'string' ? (b[m] as string) : ''}
                      placeholder={m === 'file' ? 'a path, from the article’s folder' : undefined}
                      onInput={(e) => put(i, m, e.currentTarget.value)}
                    />
                  </label>
                ))}
              </div>
            )}
            {kind !== 'text' && kind !== 'file' && <p class="meta">This form does not edit blocks of this type; it is kept as it is.</p>}
            {!readOnly && (
              <div class="block-actions">
                <button type="button" class="link" aria-label={`Move block ${n} up`} disabled={i === 0} onClick={() => set(moveItem(list, i, -1))}>
                  Up
                </button>
                <button type="button" class="link" aria-label={`Move block ${n} down`} disabled={i === list.length - 1} onClick={() => set(moveItem(list, i, 1))}>
                  Down
                </button>
                <button type="button" class="link" aria-label={`Remove block ${n}`} onClick={() => set(list.filter((_, j) => j !== i))}>
                  Remove
                </button>
              </div>
            )}
          </fieldset>
        );
      })}
      {!readOnly && (
        <div class="block-actions">
          <button type="button" onClick={() => set([...list, { type: 'text', text: '' }])}>
            Add text block
          </button>
          <button type="button" onClick={() => set([...list, { type: 'file', file: '' }])}>
            Add file block
          </button>
        </div>
      )}
    </div>
  );
}

// A value offered from a list, and the value the document holds when the list lacks
// it, so showing the form never changes the document.
function Choice({ value, values, set, readOnly }: { value: string; values: string[]; set: (v: string) => void; readOnly: boolean }) {
  const offered = value && !values.includes(value) ? [...values, value] : values;
  return (
    <select disabled={readOnly} value={value} onChange={(e) => set(e.currentTarget.value)}>
      <option value="" />
      {offered.map((v) => (
        <option key={v} value={v}>
          {v}
        </option>
      ))}
    </select>
  );
}

const widgets: Partial<Record<string, (p: WidgetProps) => preact.JSX.Element>> = {
  intervals: Intervals,
  'file-list': FileList,
  'file-ref': FileRef,
  geometry: Geometry,
};

export function DocForm({ path, type, canWrite, live }: { path: string; type: api.DocType; canWrite: boolean; live: number }) {
  const [loaded, setLoaded] = useState<{ doc: Doc; version: string } | null>(null);
  const [doc, setDoc] = useState<Doc>({});
  const [error, setError] = useState('');
  const [conflict, setConflict] = useState(false);
  const [changedElsewhere, setChangedElsewhere] = useState(false);
  const [saving, setSaving] = useState(false);
  // What the inputs cannot hold yet (a half-typed number), by input; and what the
  // server refused, by field.
  const [typing, setTyping] = useState<Record<string, string>>({});
  const [refused, setRefused] = useState<Record<string, string>>({});
  // The enabled plugins' widgets by catalogue id, read when the editor names one.
  const [pluginWidgets, setPluginWidgets] = useState<Record<string, WidgetContribution> | null>(null);
  const dirty = loaded !== null && JSON.stringify(doc) !== JSON.stringify(loaded.doc);
  // A half-typed value the document cannot hold yet is unsaved work too.
  useUnsaved(dirty || Object.values(typing).some((m) => m));
  // Read when an answer arrives: a reload for a live change starts on a clean form, and
  // edits made while it was on its way must not be replaced by it.
  const editing = useRef(false);
  editing.current = dirty || Object.values(typing).some((m) => m);
  const loadedRef = useRef(loaded);
  loadedRef.current = loaded;

  const load = async (forLive = false) => {
    const r = await api.readText(path);
    // The form keeps the version it read, so saving these edits over the newer file
    // answers as a conflict.
    if (forLive && editing.current) {
      if (r.ok && loadedRef.current && r.value.version !== loadedRef.current.version) setChangedElsewhere(true);
      return;
    }
    if (!r.ok) return setError(r.message);
    let parsed: unknown;
    try {
      parsed = JSON.parse(r.value.text || '{}');
    } catch {
      return setError('This document is not valid JSON; edit it as text.');
    }
    if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return setError('This document is not a JSON object; edit it as text.');
    setLoaded({ doc: parsed as Doc, version: r.value.version });
    setDoc(parsed as Doc);
    setConflict(false);
    setChangedElsewhere(false);
    setTyping({});
    setRefused({});
    setError('');
  };
  useEffect(() => {
    load();
  }, [path]);
  useEffect(() => {
    if (!(type.editor ?? []).some((f) => isPluginWidget(f.widget))) return;
    api.getJSON<{ widgets: WidgetContribution[] | null }>('/api/v1/plugins/contributions').then((r) =>
      setPluginWidgets(Object.fromEntries((r.ok ? (r.value.widgets ?? []) : []).map((w) => [w.catalog_id, w]))),
    );
  }, [type.id]);
  // A save made elsewhere while the user types is told at once, not at their save.
  useEffect(() => {
    if (live > 0) load(true);
  }, [live]);

  const text = (d: Doc) => JSON.stringify(d, null, 2) + '\n';
  // The server reads the content by the type's schema before anything is written. When
  // it refuses, each changed field is tried alone on the document as read, so the
  // refusal is shown at the fields that cause it.
  const check = async (): Promise<boolean> => {
    const r = await api.typeCheck(type.id, path, text(doc));
    if (r.ok || r.status !== 422 || !loaded) return true;
    const keys = changedKeys(loaded.doc, doc);
    const [asRead, ...alone] = await Promise.all([
      api.typeCheck(type.id, path, text(loaded.doc)),
      ...keys.map((k) => api.typeCheck(type.id, path, text({ ...loaded.doc, [k]: doc[k] }))),
    ]);
    // A document refused as it was read says nothing about the fields changed since.
    if (!asRead.ok && asRead.status === 422) {
      setError(`Not saved: ${r.message}. The document was refused as it was read, too; edit it as text.`);
      return false;
    }
    const found: Record<string, string> = {};
    keys.forEach((k, i) => {
      const a = alone[i];
      if (a.ok || a.status !== 422) return;
      const f = k === 'blocks' && type.hasBlocks ? { widget: 'blocks' } : type.editor?.find((e) => e.key === k);
      const hint = f ? refusalHint(f.widget, !!type.fields?.find((x) => x.key === k)?.required, doc[k]) : '';
      found[k] = `Refused: ${hint ? hint + ' ' : ''}(${a.message})`;
    });
    setRefused(found);
    if (Object.keys(found).length === 0) setError(`Not saved: ${r.message}`);
    return false;
  };

  const save = async () => {
    if (!loaded || saving || Object.values(typing).some((m) => m)) return;
    setSaving(true);
    setError('');
    setRefused({});
    if (!(await check())) return setSaving(false);
    const r = await api.saveText(path, text(doc), loaded.version);
    setSaving(false);
    if (r.ok) {
      setLoaded({ doc, version: r.value.version });
      notify('Saved.');
    } else if (r.status === 409) setConflict(true);
    else notify(r.message, true);
  };

  const fields = (type.editor ?? []).filter((f) => editable.has(f.widget) || isPluginWidget(f.widget));
  // The publication date of an article-shaped document is a free text; it is picked
  // from a calendar unless the document as read holds some other text there.
  const datedKey = (f: api.EditorField) =>
    type.hasBlocks && f.key === 'published' && f.widget === 'string' && (!loaded?.doc.published || isCalendarDate(loaded.doc.published));
  const label = (key: string) => (key === 'title' ? 'Title' : type.labels?.[key] ?? keyLabel(key));
  const problemsOf = (key: string) => [
    ...Object.entries(typing)
      .filter(([id, m]) => m && (id === key || id.startsWith(key + '.')))
      .map(([, m]) => m)
      .filter((m, i, all) => all.indexOf(m) === i),
    ...(refused[key] ? [refused[key]] : []),
  ];
  const put = (key: string, v: unknown) => {
    // Rows added or removed renumber the inputs: what they held half-typed is dropped
    // with their drafts.
    if (Array.isArray(v) && v.length !== objects(doc[key]).length)
      setTyping((t) => Object.fromEntries(Object.entries(t).filter(([id]) => !id.startsWith(key + '.'))));
    setDoc((d) => ({ ...d, [key]: v }));
    if (refused[key]) setRefused((r) => ({ ...r, [key]: '' }));
  };
  const problem = (id: string, msg: string) => setTyping((t) => (t[id] === msg || (!msg && !(id in t)) ? t : { ...t, [id]: msg }));
  // A plugin's widget for one field, in its sandboxed frame: what it hands back is taken
  // only when it fits the field, and a refusal is shown at the field.
  const pluginField = (f: api.EditorField) => {
    const w = pluginWidgets?.[f.widget];
    if (!pluginWidgets) return null;
    if (!w)
      return (
        <p class="note">
          The widget {f.widget} that edits this field is not offered: no enabled plugin contributes it.
        </p>
      );
    const info = type.fields?.find((x) => x.key === f.key);
    const kind = info && widgetKinds.has(info.kind) ? info.kind : info?.kind === 'markdown' ? 'text' : w.field_kind;
    const choices = f.values?.length ? f.values : info?.values ?? [];
    const take = (v: unknown) => {
      const why = !canWrite ? 'This document is read-only here.' : widgetRefusal(kind, !!info?.required, choices, v);
      setRefused((r) => ({ ...r, [f.key]: why ? `Refused: ${why}` : '' }));
      if (!why) setDoc((d) => ({ ...d, [f.key]: v }));
      return why;
    };
    return (
      <PluginFrame
        key={loaded?.version ?? ''}
        onValue={take}
        target={{
          pluginId: w.plugin_id,
          contentDigest: w.content_digest,
          contributionId: w.contribution_id,
          entry: w.browser_entry,
          operations: w.bridge_operations,
          title: `${w.title} for ${label(f.key)}`,
          field: { key: f.key, kind, value: doc[f.key] ?? null, values: choices, read_only: !canWrite },
        }}
      />
    );
  };
  return (
    <form
      class="docform"
      aria-label={`${type.label ?? type.id} fields`}
      onSubmit={(e) => {
        e.preventDefault();
        save();
      }}
    >
      {(conflict || changedElsewhere) && (
        <div class="banner" role="alert">
          <span>
            {conflict ? 'Not saved: this file changed on disk since you opened it.' : 'This file was changed elsewhere while you were editing.'} Reload to see the
            current version (your edits here will be lost), or keep your text first.
          </span>
          <KeepMyText path={path} text={() => text(doc)} />
          <button type="button" class="primary" onClick={() => load()}>
            Reload
          </button>
        </div>
      )}
      {error && <p class="error" role="alert">{error}</p>}
      {loaded &&
        fields.map((f) => {
          const Widget = widgets[f.widget];
          const problems = problemsOf(f.key);
          const plugin = isPluginWidget(f.widget);
          const body = plugin ? (
            pluginField(f)
          ) : Widget ? (
            <Widget field={f} value={doc[f.key]} set={(v) => put(f.key, v)} problem={problem} readOnly={!canWrite} />
          ) : f.widget === 'text' ? (
            <textarea readOnly={!canWrite} value={fieldValue(f.widget, doc[f.key])} onInput={(e) => setDoc(setField(doc, f.widget, f.key, e.currentTarget.value))} />
          ) : f.widget === 'enum' && f.values?.length ? (
            <Choice readOnly={!canWrite} value={fieldValue(f.widget, doc[f.key])} values={f.values} set={(v) => setDoc(setField(doc, f.widget, f.key, v))} />
          ) : datedKey(f) ? (
            <input type="date" readOnly={!canWrite} value={fieldValue(f.widget, doc[f.key])} onInput={(e) => setDoc(setField(doc, f.widget, f.key, e.currentTarget.value))} />
          ) : (
            <input
              readOnly={!canWrite}
              value={fieldValue(f.widget, doc[f.key])}
              placeholder={f.widget === 'string-list' ? 'comma-separated' : undefined}
              onInput={(e) => setDoc(setField(doc, f.widget, f.key, e.currentTarget.value))}
            />
          );
          const notes = problems.map((m) => (
            <p key={m} class="field-error" role="alert">
              {m}
            </p>
          ));
          // Widgets of several inputs are a group named by the field; one input is
          // labelled by it.
          return plugin || (Widget && f.widget !== 'file-ref') ? (
            <fieldset key={f.key} class={'field' + (problems.length ? ' refused' : '')}>
              <legend>{label(f.key)}</legend>
              {body}
              {notes}
            </fieldset>
          ) : (
            <div key={f.key} class={'field' + (problems.length ? ' refused' : '')}>
              <label>
                {label(f.key)}
                {body}
              </label>
              {notes}
            </div>
          );
        })}
      {loaded && type.hasBlocks && (
        <fieldset class={'field' + (refused.blocks ? ' refused' : '')}>
          <legend>{label('blocks') === 'blocks' ? 'Blocks' : label('blocks')}</legend>
          <Blocks value={doc.blocks} set={(v) => put('blocks', v)} readOnly={!canWrite} />
          {refused.blocks && (
            <p class="field-error" role="alert">
              {refused.blocks}
            </p>
          )}
        </fieldset>
      )}
      {loaded && canWrite && (
        <div class="actions">
          {dirty && <span class="meta">Unsaved changes</span>}
          <button type="submit" class="primary" disabled={!dirty || saving}>
            {saving ? 'Saving…' : 'Save'}
          </button>
        </div>
      )}
    </form>
  );
}
