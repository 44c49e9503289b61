// The project's menus as this interface reads and changes them: where an entry leads,
// and the edits of the arrangement, each giving a new file and leaving its input alone.
import type { Bookmark, MenuFile, MenuNode } from './api';

export type MenuList = 'bar' | 'menu';
// A node of the arrangement: its list, then its index at each level of groups.
export interface NodeAt {
  list: MenuList;
  at: number[];
}

// The screens this interface has, by the destination's route; anything else has none.
const screens: Record<string, string> = { '/files': '#/browse/%40home', '/trash': '#/trash', '/': '#/overview', '/scan': '#/scan', '/config': '#/config', '/plugins': '#/plugins', '/plugin-jobs': '#/plugin-jobs', '/extensions': '#/extensions', '/sync': '#/sync', '/collections': '#/collections', '/catalogs': '#/catalogs' };
const ownRoute = /^#\/(browse(\/|\?|$)|file\/.|search(\?|$)|trash$|overview$|scan$|config$|plugins(\/[^/?]+)?$|plugin-jobs$|extensions$|sync$|collections(\/[^/?]+)?$|catalogs(\?|$)|preview\/.|plugin-panels\/[^/?]+\/[^/?]+$|extension-views\/[^/?]+\/[^/?]+$|plugin-viewers\/[^/?]+\/[^/?]+\/.|extension-viewers\/[^/?]+\/[^/?]+\/.)/;
// Tags, a listing per document type, and canvases.
const docScreens: Record<string, string> = { '/tags': '#/tags', '/canvases': '#/canvases' };
const docRoute = /^#\/(tags(\/[^/?]+)?$|types\/[^/?]+(\?|$)|canvases(\?|$))/;

// The address an entry opens here, 'about' for the about box, or null when this
// interface has no such screen.
export function menuTarget(href: string | undefined): string | null {
  if (!href) return null;
  if (href === '/about') return 'about';
  if (screens[href]) return screens[href];
  if (docScreens[href]) return docScreens[href];
  // A plugin's panel opens in its frame here.
  if (/^\/plugin-panels\/[^/?#]+\/[^/?#]+$/.test(href)) return '#' + href;
  // An extension's view: its main view has no segment of its own.
  const ext = /^\/extensions\/([^/?#]+)(?:\/([^/?#]+))?$/.exec(href);
  if (ext) return `#/extension-views/${ext[1]}/${ext[2] ?? 'main'}`;
  const type = /^\/types\/([^/?#]+)$/.exec(href);
  if (type) return '#/types/' + type[1];
  // Bookmarks hold this interface's own addresses after the root's slash.
  if (href.startsWith('/#') && (ownRoute.test(href.slice(1)) || docRoute.test(href.slice(1)))) return href.slice(1);
  return null;
}

function siblings(f: MenuFile, at: NodeAt): { list: MenuNode[]; i: number } {
  let list = (f[at.list] ??= []);
  for (const i of at.at.slice(0, -1)) list = list[i].items ??= [];
  return { list, i: at.at[at.at.length - 1] };
}

function mentions(nodes: MenuNode[] | undefined, id: string): boolean {
  return (nodes ?? []).some((n) => (!n.group && n.id === id) || mentions(n.items, id));
}

function itemIDs(n: MenuNode): string[] {
  if (!n.group) return n.id ? [n.id] : [];
  return (n.items ?? []).flatMap(itemIDs);
}

export function moveNode(file: MenuFile, at: NodeAt, delta: number): MenuFile {
  const f = structuredClone(file);
  const { list, i } = siblings(f, at);
  const j = i + delta;
  if (j < 0 || j >= list.length) return f;
  [list[i], list[j]] = [list[j], list[i]];
  return f;
}

// A removed destination goes on the hidden list too: once the arrangement no longer
// names it, the server would otherwise place it back by itself.
export function removeNode(file: MenuFile, at: NodeAt): MenuFile {
  const f = structuredClone(file);
  const { list, i } = siblings(f, at);
  const [gone] = list.splice(i, 1);
  const hidden = (f.hidden ??= []);
  for (const id of itemIDs(gone)) {
    if (!mentions(f.bar, id) && !mentions(f.menu, id) && !hidden.includes(id)) hidden.push(id);
  }
  return f;
}

export function renameGroup(file: MenuFile, at: NodeAt, label: string): MenuFile {
  const f = structuredClone(file);
  const { list, i } = siblings(f, at);
  list[i].label = label;
  return f;
}

// Adds a destination at the end of a list; it leaves the hidden list, which would
// otherwise keep it out of the automatic placement only.
export function addEntry(file: MenuFile, list: MenuList, id: string): MenuFile {
  const f = structuredClone(file);
  (f[list] ??= []).push({ id });
  f.hidden = (f.hidden ?? []).filter((h) => h !== id);
  return f;
}

export function changeBookmark(file: MenuFile, id: string, change: (b: Bookmark, list: Bookmark[], i: number) => void): MenuFile {
  const f = structuredClone(file);
  const list = (f.bookmarks ??= []);
  const i = list.findIndex((b) => b.id === id);
  if (i >= 0) change(list[i], list, i);
  return f;
}

export function moveBookmark(file: MenuFile, id: string, delta: number): MenuFile {
  return changeBookmark(file, id, (_b, list, i) => {
    const j = i + delta;
    if (j >= 0 && j < list.length) [list[i], list[j]] = [list[j], list[i]];
  });
}
