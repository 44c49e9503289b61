// The enabled UI extensions as the file page needs them: the list, and the viewers
// offered for a file.
import { useEffect, useState } from 'preact/hooks';
import { getJSON } from './api';
import { baseName } from './paths';

export interface ExtRecord {
  id: string;
  name: string;
  version: string;
  main: string;
  styles?: string[];
  views?: { id: string; title: string }[];
  viewers?: { id: string; title: string; entry: string; extensions?: string[]; media_types?: string[]; priority?: number }[];
  state_schema?: number;
  enabled: boolean;
  error?: string;
  development?: { source: string; revision?: string };
}

let enabledList: Promise<ExtRecord[]> | null = null;

// The enabled, valid extensions, read once per page load and again after a change on
// the Extensions screen.
export function enabledExtensions(fresh = false): Promise<ExtRecord[]> {
  if (!enabledList || fresh)
    enabledList = getJSON<{ extensions: ExtRecord[] | null }>('/api/v1/extensions').then((r) => (r.ok ? (r.value.extensions ?? []).filter((e) => e.enabled && !e.error) : []));
  return enabledList;
}

function matches(v: NonNullable<ExtRecord['viewers']>[number], name: string, mime: string): boolean {
  const dot = name.lastIndexOf('.');
  const ext = dot > 0 ? name.slice(dot).toLowerCase() : '';
  return (!!ext && (v.extensions ?? []).some((e) => e.toLowerCase() === ext)) || (!!mime && (v.media_types ?? []).some((t) => t.toLowerCase() === mime.toLowerCase()));
}

// The file page's offers: "Open in" each enabled extension viewer that declares the file.
export function ExtensionViewerLinks({ path, mime }: { path: string; mime?: string }) {
  const [offers, setOffers] = useState<{ ext: ExtRecord; viewer: string; title: string; priority: number }[]>([]);
  useEffect(() => {
    enabledExtensions().then((list) =>
      setOffers(
        list
          .flatMap((ext) => (ext.viewers ?? []).filter((v) => matches(v, baseName(path), mime ?? '')).map((v) => ({ ext, viewer: v.id, title: v.title, priority: v.priority ?? 0 })))
          .sort((a, b) => b.priority - a.priority),
      ),
    );
  }, [path, mime]);
  return (
    <>
      {offers.map((o) => (
        <a key={o.ext.id + '/' + o.viewer} class="button" href={`#/extension-viewers/${encodeURIComponent(o.ext.id)}/${encodeURIComponent(o.viewer)}/${encodeURIComponent(path)}`}>
          Open in {o.title}
        </a>
      ))}
    </>
  );
}

