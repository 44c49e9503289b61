// Editors holding changes that are not saved: leaving the page (closing the tab,
// reloading) or the screen (a link, Back, the breadcrumb) asks first.
import { useEffect } from 'preact/hooks';

const unsaved = new Set<string>();
let nextKey = 0;

addEventListener('beforeunload', (e) => {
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
  if (!confirm('You have unsaved changes. Leave this page and discard them?')) return false;
  unsaved.clear();
  return true;
}

// Marks the calling editor as holding unsaved changes while `dirty` is true.
export function useUnsaved(dirty: boolean) {
  useEffect(() => {
    if (!dirty) return;
    const key = String(nextKey++);
    unsaved.add(key);
    return () => unsaved.delete(key);
  }, [dirty]);
}
