// The operator's bookmarks, kept by the server with the menus: a list in the side bar
// and a button that bookmarks the screen in view. A bookmark's address is this
// interface's own path of that screen.
import { useEffect, useState } from 'preact/hooks';
import * as api from './api';
import { notifyReply } from './widgets';

let listeners: (() => void)[] = [];
const changed = () => listeners.forEach((f) => f());

export function BookmarkButton({ title }: { title: string }) {
  const add = async () => {
    if (notifyReply(await api.addBookmark(title, '/' + location.hash), `Bookmarked ${title}.`)) changed();
  };
  return (
    <button type="button" onClick={add}>
      Bookmark
    </button>
  );
}

export function Bookmarks({ canWrite }: { canWrite: boolean }) {
  const [list, setList] = useState<api.Bookmark[]>([]);
  useEffect(() => {
    const load = () => api.menus().then((r) => r.ok && setList(r.value.bookmarks ?? []));
    listeners.push(load);
    load();
    return () => (listeners = listeners.filter((f) => f !== load));
  }, []);
  if (!list.length) return null;
  const remove = async (b: api.Bookmark) => {
    if (notifyReply(await api.removeBookmark(b.id))) changed();
  };
  return (
    <div class="bookmarks" aria-label="Bookmarks">
      <h2>Bookmarks</h2>
      {list.map((b) => (
        <div key={b.id} class="bookmark">
          <a href={b.href}>{b.title || b.href}</a>
          {canWrite && (
            <button type="button" class="untag" aria-label={`Remove bookmark ${b.title}`} onClick={() => remove(b)}>
              ×
            </button>
          )}
        </div>
      ))}
    </div>
  );
}
