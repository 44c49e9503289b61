// The file types enabled plugins offer starters for, as the New menu of a folder's
// toolbar. The file is made by the same create route as every new file: the server
// fills it with the plugin's starter, chosen by the file's extension.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from './api';
import { routeHash } from './paths';
import { askText, notifyReply } from './widgets';

export interface NewFileType {
  extension: string;
  label: string;
  plugin_id: string;
}

// A name typed without the type's extension gets it, since without it the file would
// be of another type and begin empty.
export function withExtension(name: string, ext: string): string {
  return name.toLowerCase().endsWith(ext.toLowerCase()) ? name : name + ext;
}

// The starters on offer; none while plugins are off or the user may not run them.
function useStarters(): NewFileType[] {
  const [list, setList] = useState<NewFileType[]>([]);
  useEffect(() => {
    api.getJSON<{ new_files?: NewFileType[] | null }>('/api/v1/plugins/contributions').then((r) => setList(r.ok ? (r.value.new_files ?? []) : []));
  }, []);
  return list;
}

export function NewFromStarters({ dir }: { dir: string }) {
  const starters = useStarters();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const opener = useRef<HTMLButtonElement>(null);

  // An open menu takes the focus to its first entry and closes on a click elsewhere.
  useEffect(() => {
    if (!open) return;
    box.current?.querySelector<HTMLButtonElement>('[role=menuitem]')?.focus();
    const away = (e: MouseEvent) => box.current && !box.current.contains(e.target as Node) && setOpen(false);
    document.addEventListener('mousedown', away);
    return () => document.removeEventListener('mousedown', away);
  }, [open]);
  if (!starters.length) return null;

  const close = () => {
    setOpen(false);
    opener.current?.focus();
  };
  const make = async (s: NewFileType) => {
    close();
    const name = (await askText(`New ${s.label}`, 'Name', 'untitled' + s.extension, 'Create', true))?.trim();
    if (!name) return;
    const r = await api.createFile(dir, withExtension(name, s.extension));
    if (notifyReply(r) && r.ok) location.hash = routeHash({ view: 'file', path: r.value.path });
  };
  const onKey = (e: KeyboardEvent) => {
    if (!open) return;
    const items = [...(box.current?.querySelectorAll<HTMLButtonElement>('[role=menuitem]') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    const step = e.key === 'ArrowDown' ? 1 : e.key === 'ArrowUp' ? -1 : 0;
    if (step) {
      e.preventDefault();
      items[(at + step + items.length) % items.length]?.focus();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      close();
    } else if (e.key === 'Tab') setOpen(false);
  };

  return (
    <div class="menu-button" ref={box} onKeyDown={onKey}>
      <button type="button" ref={opener} aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        New <span aria-hidden="true">▾</span>
      </button>
      {open && (
        <div role="menu" aria-label="New file of a type" class="menu">
          {starters.map((s) => (
            <button type="button" role="menuitem" key={s.extension} onClick={() => make(s)}>
              {s.label} <span class="muted">{s.extension}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
