// Editors holding changes that are not saved: leaving the page (closing the tab,
// reloading) or the screen (a link, Back, the breadcrumb) asks first.
import { useEffect, useLayoutEffect } from 'preact/hooks';

const unsaved = new Set<string>();
const leaving = new Set<() => void>();
let nextKey = 0;

// Absent where the module is loaded without a page (the unit tests).
globalThis.addEventListener?.('beforeunload', (e) => {
  if (unsaved.size === 0) return;
  e.preventDefault();
  // Older engines show the prompt only when a return value is set.
  e.returnValue = '';
});

export function hasUnsaved(): boolean {
  return unsaved.size > 0;
}

// Asks whether to leave changed editors; true when there are none or the user agrees.
// An agreed leave forgets them, so the next screen does not ask again.
export function confirmLeave(): boolean {
  if (unsaved.size === 0) return true;
  if (!confirm('You have unsaved changes. Leave and discard them?')) return false;
  unsaved.clear();
  return true;
}

// Marks the calling editor as holding unsaved changes while `dirty` is true. Marked in
// the render that made it dirty, not after the next frame, so a Back pressed right after
// typing is asked about too.
export function useUnsaved(dirty: boolean) {
  useLayoutEffect(() => {
    if (!dirty) return;
    const key = String(nextKey++);
    unsaved.add(key);
    return () => unsaved.delete(key);
  }, [dirty]);
}

// Calls f whenever the screen changes (the address moved and the user agreed), for
// what outlives a screen, such as an open dialog that would act on the screen left.
export function useLeave(f: () => void) {
  useEffect(() => {
    leaving.add(f);
    return () => leaving.delete(f);
  }, [f]);
}

// Every history entry of the page carries its position, so a refused step through the
// history (Back, Forward, a jump from the history list) is undone by stepping back the
// same distance, and a refused new address by one step back: the entries stay as they
// were and the address bar shows the screen still on it.
const stamp = 'zarEntry';
const entryOf = (state: unknown) => {
  const n = state && typeof state === 'object' ? (state as Record<string, unknown>)[stamp] : undefined;
  return typeof n === 'number' ? n : undefined;
};
const mark = (n: number) => history.replaceState({ ...(history.state ?? {}), [stamp]: n }, '');

// Follows the address (its hash names the screen), asking before a change that would
// discard unsaved work; `show` gets each address accepted. Answers the unsubscribe.
export function guardAddress(show: (hash: string) => void): () => void {
  let shown = location.hash;
  let at = entryOf(history.state) ?? 0;
  mark(at);
  const on = () => {
    const hash = location.hash;
    if (hash === shown) return;
    const to = entryOf(history.state);
    if (!confirmLeave()) {
      // The step back answers with a hashchange to the address still shown.
      if (to === undefined) history.back();
      else if (to !== at) history.go(at - to);
      else history.replaceState(history.state, '', shown || location.pathname + location.search);
      return;
    }
    at = to ?? at + 1;
    if (to === undefined) mark(at);
    shown = hash;
    for (const f of [...leaving]) f();
    show(hash);
  };
  addEventListener('hashchange', on);
  return () => removeEventListener('hashchange', on);
}
