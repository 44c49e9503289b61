// A file's tags: its own ones can be removed, tags it takes from a folder are shown
// with where they come from, and a new tag is made on first use of its name.
import { useEffect, useState } from 'preact/hooks';
import * as api from './api';
import { routeHash } from './paths';
import { askText, notifyReply } from './widgets';

export function TagBar({ path, canWrite }: { path: string; canWrite: boolean }) {
  const [list, setList] = useState<api.Tag[] | null>(null);
  const load = async () => {
    const r = await api.tagsFor(path);
    // The tags feature may be switched off in the project (404): then there is no bar.
    setList(r.ok ? r.value ?? [] : null);
  };
  useEffect(() => {
    load();
  }, [path]);
  if (list === null) return null;

  const add = async () => {
    const name = (await askText('Add tag', 'Tag name', '', 'Add'))?.trim();
    if (!name) return;
    const all = await api.tags();
    if (!notifyReply(all) || !all.ok) return;
    let tag = (all.value ?? []).find((t) => t.name.toLowerCase() === name.toLowerCase());
    if (!tag) {
      const made = await api.createTag(name);
      if (!notifyReply(made) || !made.ok) return;
      tag = made.value;
    }
    if (notifyReply(await api.tagPath(tag.id, path))) load();
  };
  const remove = async (t: api.Tag) => {
    if (notifyReply(await api.untagPath(t.id, path))) load();
  };

  return (
    <div class="tags" aria-label="Tags">
      {list.map((t) => (
        <span key={t.id + (t.source ?? '')} class={'tag' + (t.color ? ' tag-' + t.color.replace(/[^a-z]/gi, '') : '')} title={t.direct ? undefined : `from ${t.source}`}>
          <a href={routeHash({ view: 'tags', id: t.id })}>{t.name}</a>
          {t.direct && canWrite && (
            <button type="button" class="untag" aria-label={`Remove tag ${t.name}`} onClick={() => remove(t)}>
              ×
            </button>
          )}
        </span>
      ))}
      {canWrite && (
        <button type="button" class="link" onClick={add}>
          + Tag
        </button>
      )}
    </div>
  );
}
