// The ways to keep what the user typed when the file changed under it: copy it, or save
// it as a new file beside the original, so a refused save never leaves Reload, which
// discards it, as the only way on.
import * as api from './api';
import { baseName, parentOf } from './paths';
import { askText, notify } from './widgets';

// "post.article" gives "post (my text).article".
const besideName = (name: string) => {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? `${name.slice(0, dot)} (my text)${name.slice(dot)}` : `${name} (my text)`;
};

export function KeepMyText({ path, text }: { path: string; text: () => string }) {
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text());
      notify('Your text is copied.');
    } catch {
      notify('The browser did not let the text be copied; save it as a new file instead.', true);
    }
  };
  const saveBeside = async () => {
    const name = (await askText('Save your text as a new file', 'File name', besideName(baseName(path)), 'Save'))?.trim();
    if (!name) return;
    // The new file is made first, so an existing file of that name is refused, never
    // replaced; the text then goes in under the version the new file has.
    const made = await api.createFile(parentOf(path), name);
    if (!made.ok) return notify(made.message, true);
    const read = await api.readText(made.value.path);
    if (!read.ok) return notify(read.message, true);
    const saved = await api.saveText(made.value.path, text(), read.value.version);
    if (!saved.ok) return notify(saved.message, true);
    notify(`Your text is saved as ${baseName(made.value.path)}.`);
  };
  return (
    <>
      <button type="button" onClick={copy}>
        Copy my text
      </button>
      <button type="button" onClick={saveBeside}>
        Save as new file…
      </button>
    </>
  );
}
