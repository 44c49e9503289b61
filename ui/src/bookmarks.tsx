// The button that bookmarks the screen in view. A bookmark's address is this
// interface's own path of that screen; the menus show the list.
import * as api from './api';
import { notifyReply } from './widgets';

let listeners: (() => void)[] = [];

// Calls f whenever a bookmark was added here; gives the function that stops it.
export function onBookmarked(f: () => void): () => void {
  listeners.push(f);
  return () => (listeners = listeners.filter((g) => g !== f));
}

// Tells the menus to read themselves again: a change here (a plugin or an extension
// enabled or disabled) adds or drops entries of theirs.
export function menusChanged(): void {
  listeners.forEach((f) => f());
}

export function BookmarkButton({ title }: { title: string }) {
  const add = async () => {
    if (notifyReply(await api.addBookmark(title, '/' + location.hash), `Bookmarked ${title}.`)) listeners.forEach((f) => f());
  };
  return (
    <button type="button" onClick={add}>
      Bookmark
    </button>
  );
}
