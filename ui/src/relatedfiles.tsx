// A file's related files, on its page, while the vectors plugin is enabled.
import { useEffect, useState } from 'preact/hooks';
import { routeHash, volumePath } from './paths';
import { meaningOffered, vectorOp } from './vectorops';

interface Related {
  path: string;
  via: string;
  distance?: number;
  label?: string;
}

const Link = ({ path }: { path: string }) => <a href={routeHash({ view: 'file', path: volumePath(path) })}>{path}</a>;

const viaLabel: Record<string, string> = { vector: 'similar text', canvas: 'on a canvas', article: 'in an article', tag: 'same tag' };

export function RelatedFiles({ path }: { path: string }) {
  const [related, setRelated] = useState<Related[] | null>(null);
  useEffect(() => {
    let gone = false;
    setRelated(null);
    meaningOffered().then(async (on) => {
      if (!on || gone) return;
      const r = await vectorOp<Related[]>('related', { path });
      if (!gone) setRelated(r.ok ? r.value ?? [] : []);
    });
    return () => {
      gone = true;
    };
  }, [path]);
  if (!related || related.length === 0) return null;
  return (
    <section class="related-files">
      <h2>Related files</h2>
      <ul class="vector-hits" aria-label="Related files">
        {related.map((r) => (
          <li key={r.path + r.via}>
            <Link path={r.path} /> <span class="meta">{viaLabel[r.via] ?? r.via}{r.label ? `: ${r.label}` : ''}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}
