// A typed document (a note, an article, ...) as the form its type's editor describes.
// The fields the form knows are edited in place; every other member of the document
// is written back untouched. Saving carries the version read, like the text editor.
import { useEffect, useState } from 'preact/hooks';
import * as api from './api';
import { notify } from './widgets';

type Doc = Record<string, unknown>;

const editable = new Set(['string', 'text', 'string-list', 'enum']);

export function fieldValue(widget: string, v: unknown): string {
  if (widget === 'string-list') return Array.isArray(v) ? v.join(', ') : '';
  return typeof v === 'string' ? v : v == null ? '' : String(v);
}

export function setField(doc: Doc, widget: string, key: string, text: string): Doc {
  const value = widget === 'string-list' ? text.split(',').map((s) => s.trim()).filter((s) => s !== '') : text;
  return { ...doc, [key]: value };
}

export function DocForm({ path, type, canWrite, live }: { path: string; type: api.DocType; canWrite: boolean; live: number }) {
  const [loaded, setLoaded] = useState<{ doc: Doc; version: string } | null>(null);
  const [doc, setDoc] = useState<Doc>({});
  const [error, setError] = useState('');
  const [conflict, setConflict] = useState(false);
  const [saving, setSaving] = useState(false);
  const dirty = loaded !== null && JSON.stringify(doc) !== JSON.stringify(loaded.doc);

  const load = async () => {
    const r = await api.readText(path);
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
    setError('');
  };
  useEffect(() => {
    load();
  }, [path]);
  useEffect(() => {
    if (live > 0 && !dirty) load();
  }, [live]);

  const save = async () => {
    if (!loaded || saving) return;
    setSaving(true);
    const r = await api.saveText(path, JSON.stringify(doc, null, 2) + '\n', loaded.version);
    setSaving(false);
    if (r.ok) {
      setLoaded({ doc, version: r.value.version });
      notify('Saved.');
    } else if (r.status === 409) setConflict(true);
    else notify(r.message, true);
  };

  const fields = (type.editor ?? []).filter((f) => editable.has(f.widget));
  const label = (key: string) => (key === 'title' ? 'Title' : type.labels?.[key] ?? key);
  return (
    <form
      class="docform"
      aria-label={`${type.label ?? type.id} fields`}
      onSubmit={(e) => {
        e.preventDefault();
        save();
      }}
    >
      {conflict && (
        <div class="banner" role="alert">
          <span>Not saved: this file changed on disk since you opened it. Reload to see the current version (your edits here will be lost).</span>
          <button type="button" class="primary" onClick={load}>
            Reload
          </button>
        </div>
      )}
      {error && <p class="error" role="alert">{error}</p>}
      {loaded &&
        fields.map((f) => (
          <label key={f.key}>
            {label(f.key)}
            {f.widget === 'text' ? (
              <textarea readOnly={!canWrite} value={fieldValue(f.widget, doc[f.key])} onInput={(e) => setDoc(setField(doc, f.widget, f.key, e.currentTarget.value))} />
            ) : f.widget === 'enum' && f.values?.length ? (
              <select disabled={!canWrite} value={fieldValue(f.widget, doc[f.key])} onChange={(e) => setDoc(setField(doc, f.widget, f.key, e.currentTarget.value))}>
                <option value="" />
                {f.values.map((v) => (
                  <option key={v} value={v}>
                    {v}
                  </option>
                ))}
              </select>
            ) : (
              <input
                readOnly={!canWrite}
                value={fieldValue(f.widget, doc[f.key])}
                placeholder={f.widget === 'string-list' ? 'comma-separated' : undefined}
                onInput={(e) => setDoc(setField(doc, f.widget, f.key, e.currentTarget.value))}
              />
            )}
          </label>
        ))}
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
