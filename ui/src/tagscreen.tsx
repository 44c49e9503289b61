// The project's tags: every tag with the paths tagged with it, making, recolouring
// and deleting tags, tagging and untagging paths, and a tag's collection (the tagged
// folders and every file in or under them), each leading to its page.
import { useEffect, useState } from 'preact/hooks';
import * as api from './api';
import { formatSize, routeHash, volumePath } from './paths';
import { askConfirm, notify, notifyReply } from './widgets';

// The tag colours the server accepts.
export const tagColors = ['red', 'orange', 'yellow', 'green', 'teal', 'blue', 'purple', 'gray'];

// The paths tagged with each tag, as volume paths in name order.
export function membersByTag(direct: Record<string, string[]> | null | undefined): Map<string, string[]> {
  const out = new Map<string, string[]>();
  for (const [path, ids] of Object.entries(direct ?? {})) {
    for (const id of ids ?? []) {
      const list = out.get(id) ?? [];
      list.push(volumePath(path));
      out.set(id, list);
    }
  }
  for (const list of out.values()) list.sort();
  return out;
}

const chip = (t: api.Tag) => 'tag' + (t.color ? ' tag-' + t.color.replace(/[^a-z]/gi, '') : '');

function NewTag({ made }: { made: (t: api.Tag) => void }) {
  const [name, setName] = useState('');
  const [color, setColor] = useState('');
  return (
    <form
      class="toolbar"
      aria-label="New tag"
      onSubmit={async (e) => {
        e.preventDefault();
        const r = await api.createColoredTag(name.trim(), color);
        if (!notifyReply(r) || !r.ok) return;
        setName('');
        made(r.value);
      }}
    >
      <input aria-label="New tag name" placeholder="New tag" value={name} onInput={(e) => setName(e.currentTarget.value)} />
      <select aria-label="Colour of the new tag" value={color} onChange={(e) => setColor(e.currentTarget.value)}>
        <option value="">any colour</option>
        {tagColors.map((c) => (
          <option key={c} value={c}>
            {c}
          </option>
        ))}
      </select>
      <button type="submit" disabled={!name.trim()}>
        Add tag
      </button>
    </form>
  );
}

function TagDetail({ tag, members, canWrite, changed, live }: { tag: api.Tag; members: string[]; canWrite: boolean; changed: () => void; live: number }) {
  const [coll, setColl] = useState<api.TagCollection | null>(null);
  const [path, setPath] = useState('');
  const load = async () => {
    const r = await api.tagFiles(tag.id);
    if (r.ok) setColl(r.value);
    else notify(r.message, true);
  };
  useEffect(() => {
    load();
  }, [tag.id, live, members.join('\n')]);

  const dirs = new Set((coll?.dirs ?? []).map((d) => d.path));
  const untag = async (p: string) => {
    if (notifyReply(await api.untagPath(tag.id, p))) changed();
  };
  const add = async (e: Event) => {
    e.preventDefault();
    const r = await api.tagPath(tag.id, path.trim());
    if (!notifyReply(r)) return;
    setPath('');
    changed();
  };
  const files = coll?.files ?? [];
  return (
    <section class="tagdetail" aria-label={`Tag ${tag.name}`}>
      <h2>
        <span class={chip(tag)}>{tag.name}</span>
        {canWrite && (
          <select
            aria-label={`Colour of ${tag.name}`}
            value={tag.color ?? ''}
            onChange={async (e) => {
              if (notifyReply(await api.recolorTag(tag.id, e.currentTarget.value))) changed();
            }}
          >
            {tagColors.map((c) => (
              <option key={c} value={c}>
                {c}
              </option>
            ))}
          </select>
        )}
      </h2>
      <h3>Tagged paths</h3>
      {members.length === 0 && <p class="empty">No path carries this tag.</p>}
      <ul class="members">
        {members.map((m) => (
          <li key={m}>
            <a href={dirs.has(m) ? routeHash({ view: 'browse', path: m, offset: 0, sort: '', order: '' }) : routeHash({ view: 'file', path: m })}>{m}</a>
            {canWrite && (
              <button type="button" class="untag" aria-label={`Untag ${m}`} onClick={() => untag(m)}>
                ×
              </button>
            )}
          </li>
        ))}
      </ul>
      {canWrite && (
        <form class="toolbar" aria-label={`Tag a path with ${tag.name}`} onSubmit={add}>
          <input aria-label="Path to tag" placeholder="@home/folder/file.txt" value={path} onInput={(e) => setPath(e.currentTarget.value)} />
          <button type="submit" disabled={!path.trim()}>
            Tag path
          </button>
        </form>
      )}
      <h3>
        Files {coll ? `(${files.length})` : ''}
      </h3>
      {coll && files.length === 0 && <p class="empty">No indexed file carries this tag.</p>}
      <div class="rows" role="list" aria-label={`Files tagged ${tag.name}`}>
        {files.map((f) => (
          <div key={f.path} class="row" role="listitem">
            <span class="icon icon-file" aria-hidden="true" />
            <a class="name" href={routeHash({ view: 'file', path: f.path })}>
              {f.path}
            </a>
            <span class="size">{formatSize(f.size)}</span>
          </div>
        ))}
      </div>
    </section>
  );
}

export function TagScreen({ id, canWrite, live }: { id: string; canWrite: boolean; live: number }) {
  const [index, setIndex] = useState<api.TagIndex | null>(null);
  const [error, setError] = useState('');
  const load = async () => {
    const r = await api.tagIndex();
    if (r.ok) {
      setIndex(r.value);
      setError('');
    } else setError(r.status === 404 ? 'Tags are switched off in this project.' : r.message);
  };
  useEffect(() => {
    load();
  }, [live]);

  const tags = index?.tags ?? [];
  const members = membersByTag(index?.direct);
  const shown = tags.find((t) => t.id === id);
  const remove = async (t: api.Tag) => {
    const n = members.get(t.id)?.length ?? 0;
    const what = n ? ` It is taken off ${n === 1 ? 'the one path' : `${n} paths`} that carry it.` : '';
    if (!(await askConfirm(`Delete the tag ${t.name}?${what}`, 'Delete tag', true))) return;
    if (!notifyReply(await api.deleteTag(t.id), `Deleted the tag ${t.name}.`)) return;
    if (t.id === id) location.hash = routeHash({ view: 'tags', id: '' });
    load();
  };

  return (
    <section class="tagscreen">
      <h1 class="title">Tags</h1>
      {error && <p class="error" role="alert">{error}</p>}
      {canWrite && index && <NewTag made={(t) => ((location.hash = routeHash({ view: 'tags', id: t.id })), load())} />}
      {index && tags.length === 0 && <p class="empty">There are no tags yet.</p>}
      <div class="tagpanes">
        <ul class="taglist" aria-label="Tags">
          {tags.map((t) => (
            <li key={t.id} class={t.id === id ? 'current' : ''}>
              <a href={routeHash({ view: 'tags', id: t.id })} aria-current={t.id === id ? 'page' : undefined}>
                <span class={chip(t)}>{t.name}</span>
              </a>
              <span class="meta">{members.get(t.id)?.length ?? 0} tagged</span>
              {canWrite && (
                <button type="button" class="untag" aria-label={`Delete tag ${t.name}`} onClick={() => remove(t)}>
                  ×
                </button>
              )}
            </li>
          ))}
        </ul>
        {shown && <TagDetail key={shown.id} tag={shown} members={members.get(shown.id) ?? []} canWrite={canWrite} changed={load} live={live} />}
        {index && id && !shown && <p class="empty">This tag does not exist (any more).</p>}
      </div>
    </section>
  );
}
