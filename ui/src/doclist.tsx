// The listing of a document type (articles, notes, events, ...) with the columns,
// facets and default sort of the type's listing, and the listing of canvases. Every
// row opens the document's own page, where its form or board is.
import { useEffect, useState } from 'preact/hooks';
import * as api from './api';
import { canvasPage, cellText, effectiveSort, listingPage, listingQuery, nextSort } from './doclisting';
import { formatTime, keyLabel, routeHash, type DocRoute } from './paths';

type DocsRoute = Extract<DocRoute, { view: 'docs' }>;
type CanvasesRoute = Extract<DocRoute, { view: 'canvases' }>;

const go = (r: DocRoute) => (location.hash = routeHash(r));
// An instant (an event's start, say) in the reader's own time; any other text as it is.
const instant = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:\d{2})$/i;
const shown = (text: string) => (instant.test(text) ? formatTime(text) || text : text);

function SortHeader({ label, column, sort, order, choose }: { label: string; column: string; sort: string; order: string; choose: (key: string) => void }) {
  const on = sort === column;
  return (
    <th scope="col" aria-sort={on ? (order === 'asc' ? 'ascending' : 'descending') : 'none'}>
      <button type="button" class="link sorter" onClick={() => choose(column)}>
        {label}
        <span aria-hidden="true">{on ? (order === 'asc' ? ' ↑' : ' ↓') : ''}</span>
      </button>
    </th>
  );
}

function Pager({ offset, shown, total, what, move }: { offset: number; shown: number; total: number; what: string; move: (offset: number) => void }) {
  if (total <= listingPage && offset === 0) return null;
  return (
    <div class="pager">
      <button type="button" disabled={offset === 0} onClick={() => move(Math.max(0, offset - listingPage))}>
        Previous
      </button>
      <span>
        {shown ? `${what} ${offset + 1}–${offset + shown} of ${total}` : `${what}: none on this page of ${total}`}
      </span>
      <button type="button" disabled={offset + shown >= total} onClick={() => move(offset + listingPage)}>
        Next
      </button>
    </div>
  );
}

export function DocList({ route, live }: { route: DocsRoute; live: number }) {
  const [type, setType] = useState<api.DocType | null | undefined>(undefined);
  const [listing, setListing] = useState<api.TypeListing | null>(null);
  const [error, setError] = useState('');
  const [q, setQ] = useState(route.q);

  useEffect(() => {
    api.docTypes().then((r) => setType(r.ok ? r.value.find((t) => t.id === route.type && t.enabled !== false) ?? null : null));
  }, [route.type]);
  useEffect(() => setQ(route.q), [route.q]);
  useEffect(() => {
    if (!type) return;
    let current = true;
    api.typeListing(type.id, listingQuery(route, type)).then((r) => {
      if (!current) return;
      if (r.ok) {
        setListing(r.value);
        setError('');
      } else setError(r.message);
    });
    return () => {
      current = false;
    };
  }, [type, route.offset, route.sort, route.order, route.q, route.facet, route.value, live]);

  if (type === null) return <p class="error" role="alert">There is no document type “{route.type}” in this project.</p>;
  if (!type) return null;

  const label = (key: string) => type.labels?.[key] ?? listing?.fields?.find((f) => f.key === key)?.label ?? keyLabel(key);
  const columns = type.columns?.length ? type.columns : ['title', 'modified'];
  const { sort, order } = effectiveSort(route, type);
  const none = type.noneToken || '_none';
  const docs = listing?.docs ?? [];
  const filtered = !!(route.q || route.facet);
  const name = type.label || type.id;

  return (
    <section class="doclist">
      <h1 class="title">{name}</h1>
      {(type.id === 'location' || type.id === 'event') && (
        <p>
          <a href={routeHash({ view: 'maps' })}>Map view</a>
        </p>
      )}
      <div class="toolbar filters">
        <form
          role="search"
          aria-label={`Search ${name}`}
          onSubmit={(e) => {
            e.preventDefault();
            go({ ...route, q: q.trim(), offset: 0 });
          }}
        >
          <input type="search" aria-label={`Words in ${name}`} placeholder={`Search ${name.toLowerCase()}`} value={q} onInput={(e) => setQ(e.currentTarget.value)} />
        </form>
        {(type.facets ?? []).map((key) => {
          const values = listing?.facets?.[key] ?? [];
          const missing = listing?.missing?.[key] ?? 0;
          const chosen = route.facet === key ? route.value : '';
          return (
            <label key={key} class="facet">
              {label(key)}
              <select value={chosen} onChange={(e) => go({ ...route, facet: e.currentTarget.value ? key : '', value: e.currentTarget.value, offset: 0 })}>
                <option value="">All</option>
                {values.map((v) => (
                  <option key={v.value} value={v.value}>
                    {v.value} ({v.docs})
                  </option>
                ))}
                {(missing > 0 || chosen === none) && <option value={none}>(none) ({missing})</option>}
                {chosen && chosen !== none && !values.some((v) => v.value === chosen) && <option value={chosen}>{chosen}</option>}
              </select>
            </label>
          );
        })}
        {filtered && (
          <button type="button" class="link" onClick={() => go({ ...route, q: '', facet: '', value: '', offset: 0 })}>
            Show all
          </button>
        )}
      </div>
      {error && <p class="error" role="alert">{error}</p>}
      {listing && docs.length === 0 && <p class="empty">{filtered ? 'No document matches.' : `There are no ${name.toLowerCase()} yet.`}</p>}
      {docs.length > 0 && (
        <div class="table-wrap">
          <table class="listing" aria-label={`${name} listing`}>
            <thead>
              <tr>
                {columns.map((c) => (
                  <SortHeader key={c} label={label(c)} column={c} sort={sort} order={order} choose={(k) => go({ ...route, ...nextSort({ sort, order }, k), offset: 0 })} />
                ))}
              </tr>
            </thead>
            <tbody>
              {docs.map((d) => (
                <tr key={d.path}>
                  {columns.map((c, i) => (
                    <td key={c} class={'col-' + c}>
                      {i === 0 ? <a href={routeHash({ view: 'file', path: d.path })}>{cellText(d, c) || d.name}</a> : c === 'modified' ? formatTime(d.modified) : shown(cellText(d, c))}
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {listing && <Pager offset={route.offset} shown={docs.length} total={listing.total} what="Documents" move={(offset) => go({ ...route, offset })} />}
    </section>
  );
}

const canvasColumns: [string, string][] = [
  ['name', 'Canvas'],
  ['nodes', 'Cards'],
  ['edges', 'Edges'],
  ['broken', 'Broken'],
  ['modified', 'Modified'],
];

export function CanvasList({ route, live }: { route: CanvasesRoute; live: number }) {
  const [list, setList] = useState<api.CanvasSummary[] | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    api.canvases().then((r) => (r.ok ? (setList(r.value ?? []), setError('')) : setError(r.message)));
  }, [live]);

  const { sort, order } = effectiveSort(route);
  const { rows, total } = canvasPage(list ?? [], route);
  return (
    <section class="doclist">
      <h1 class="title">Canvases</h1>
      <div class="toolbar filters">
        <label class="facet">
          References
          <select value={route.broken} onChange={(e) => go({ ...route, broken: e.currentTarget.value, offset: 0 })}>
            <option value="">All</option>
            <option value="1">With broken references</option>
            <option value="0">Without broken references</option>
          </select>
        </label>
      </div>
      {error && <p class="error" role="alert">{error}</p>}
      {list && rows.length === 0 && <p class="empty">{list.length ? 'No canvas matches.' : 'There are no canvases yet.'}</p>}
      {rows.length > 0 && (
        <div class="table-wrap">
          <table class="listing" aria-label="Canvases listing">
            <thead>
              <tr>
                {canvasColumns.map(([key, label]) => (
                  <SortHeader key={key} label={label} column={key} sort={sort} order={order} choose={(k) => go({ ...route, ...nextSort({ sort, order }, k), offset: 0 })} />
                ))}
              </tr>
            </thead>
            <tbody>
              {rows.map((c) => (
                <tr key={c.path}>
                  <td>
                    <a href={routeHash({ view: 'file', path: c.path })}>{c.name}</a>
                  </td>
                  <td>{c.nodes}</td>
                  <td>{c.edges}</td>
                  <td>{c.broken}</td>
                  <td>{formatTime(c.modified)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {list && <Pager offset={route.offset} shown={rows.length} total={total} what="Canvases" move={(offset) => go({ ...route, offset })} />}
    </section>
  );
}
