// The map screen: the project's located documents drawn over an installed map pack (or
// a plain background until one is installed), a click on the map placing a new
// location and a dragged marker moving one; and the map packs, each downloaded with its
// progress from the map events, or removed. The map library itself comes from
// assets/map.js on first use.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import * as api from './api';
import { connectEvents } from './events';
import type { MapFeature, MapHandle } from './mapview';
import { formatSize, routeHash, volumePath } from './paths';
import { askConfirm } from './widgets';

interface PackInfo {
  name: string;
  label?: string;
  source: string;
  url?: string;
  license?: string;
  attribution?: string;
  present: boolean;
  download: boolean;
  bytes?: number;
  maxZoom?: number;
  bbox?: string;
  hasStyle?: boolean;
}

interface MapStatus {
  downloading: boolean;
  name?: string;
  bytes: number;
  total: number;
  startedAt?: string;
  finishedAt?: string;
  error?: string;
}

interface GeoCollection {
  features: { geometry: { coordinates: [number, number] }; properties: Record<string, string> }[] | null;
  attribution: string;
}

interface Basemap {
  mode: string;
  placeDir: string;
  banner?: string;
}

interface Placed {
  path: string;
  title: string;
}

type MapModule = typeof import('./mapview');

let mapModule: Promise<MapModule> | null = null;
// Kept in a variable so the bundler leaves the import to the browser.
const mapScript = '/assets/map.js';

function loadMap(): Promise<MapModule> {
  if (!mapModule) {
    const css = document.createElement('link');
    css.rel = 'stylesheet';
    css.href = '/assets/map.css';
    document.head.append(css);
    mapModule = import(mapScript) as Promise<MapModule>;
  }
  return mapModule;
}

function featuresOf(c: GeoCollection): MapFeature[] {
  return (c.features ?? []).map((f) => ({
    lon: f.geometry.coordinates[0],
    lat: f.geometry.coordinates[1],
    kind: f.properties.kind,
    path: f.properties.path,
    title: f.properties.title,
    geomType: f.properties.geomType,
  }));
}

function progressText(s: MapStatus): string {
  if (s.total > 0) return `${formatSize(s.bytes)} of ${formatSize(s.total)}`;
  return s.bytes > 0 ? `${formatSize(s.bytes)} received` : 'starting';
}

export function Maps({ canWrite }: { canWrite: boolean }) {
  const [packs, setPacks] = useState<PackInfo[] | null>(null);
  const [status, setStatus] = useState<MapStatus | null>(null);
  const [features, setFeatures] = useState<GeoCollection | null>(null);
  const [basemap, setBasemap] = useState<Basemap | null>(null);
  const [geocoder, setGeocoder] = useState(false);
  const [shown, setShown] = useState('');
  const [message, setMessage] = useState<{ text: string; error?: boolean; path?: string } | null>(null);
  const [placing, setPlacing] = useState(false);
  const [hint, setHint] = useState('');

  const loadPacks = async () => {
    const r = await api.getJSON<PackInfo[]>('/api/v1/maps');
    if (r.ok) setPacks(r.value ?? []);
    else setMessage({ text: r.message, error: true });
  };
  const loadFeatures = async () => {
    const r = await api.getJSON<GeoCollection>('/api/v1/maps/features');
    if (r.ok) setFeatures(r.value);
    else setMessage({ text: `The places could not be read: ${r.message}`, error: true });
  };
  useEffect(() => {
    loadPacks();
    loadFeatures();
    api.getJSON<MapStatus>('/api/v1/maps/status').then((r) => r.ok && setStatus(r.value));
    api.getJSON<Basemap>('/api/v1/maps/basemap').then((r) => r.ok && setBasemap(r.value));
    api.getJSON<{ id: string }[]>('/api/v1/services').then((r) => r.ok && setGeocoder((r.value ?? []).some((s) => s.id === 'geocode')));
    return connectEvents(
      (name, data) => {
        if (name !== 'maps') return;
        const s = data as MapStatus;
        setStatus(s);
        if (!s.downloading) loadPacks();
      },
      () => {},
    );
  }, []);
  // A download that ended while no event reached the page is read from the status route.
  useEffect(() => {
    if (!status?.downloading) return;
    const t = setTimeout(() => api.getJSON<MapStatus>('/api/v1/maps/status').then((r) => r.ok && setStatus(r.value)), 1000);
    return () => clearTimeout(t);
  }, [status]);
  useEffect(() => {
    if (status && !status.downloading) loadPacks();
  }, [status?.downloading]);

  // The markers are drawn again only when the places change: a redraw in the middle of
  // a drag would drop the marker being dragged.
  const points = useMemo(() => (features ? featuresOf(features) : []), [features]);
  const present = (packs ?? []).filter((p) => p.present);
  const pack = present.find((p) => p.name === shown) ?? present[0] ?? null;

  const place = async (lon: number, lat: number) => {
    setPlacing(false);
    const r = await api.sendJSON<Placed>('POST', '/api/v1/maps/place', { lon, lat, ...(hint.trim() ? { hint: hint.trim() } : {}) });
    if (!r.ok) return setMessage({ text: `The location could not be placed: ${r.message}`, error: true });
    setMessage({ text: `Placed ${r.value.title}${await addressOf(r.value.path, 'at')}.`, path: r.value.path });
    setHint('');
    loadFeatures();
  };
  const move = async (path: string, lon: number, lat: number) => {
    const r = await api.sendJSON<Placed>('POST', '/api/v1/maps/move', { path, lon, lat });
    if (!r.ok) {
      setMessage({ text: `The location could not be moved: ${r.message}`, error: true });
    } else {
      setMessage({ text: `Moved ${r.value.title || r.value.path}${await addressOf(r.value.path, 'to')}.`, path: r.value.path });
    }
    // The marker goes back where the file says it is, moved or not.
    loadFeatures();
  };

  const download = async (p: PackInfo) => {
    setMessage(null);
    const r = await api.sendJSON<MapStatus>('POST', `/api/v1/maps/${encodeURIComponent(p.name)}`, {});
    if (r.ok) return setStatus(r.value);
    if (r.status === 409) {
      setMessage({ text: `Another pack is being downloaded; ${p.label || p.name} can start once it ends.`, error: true });
    } else {
      setMessage({ text: `${p.label || p.name} could not be downloaded: ${r.message}`, error: true });
    }
  };
  const remove = async (p: PackInfo) => {
    if (!(await askConfirm(`Remove the map pack ${p.label || p.name} from this project?`, 'Remove', true))) return;
    const r = await api.sendJSON('DELETE', `/api/v1/maps/${encodeURIComponent(p.name)}`, null);
    setMessage(r.ok ? { text: `${p.label || p.name} was removed.` } : { text: `${p.label || p.name} could not be removed: ${r.message}`, error: true });
    loadPacks();
  };

  return (
    <section class="maps" aria-label="Map">
      <h1>Map</h1>
      {basemap?.banner && <p class="meta">{basemap.banner}</p>}
      {message && (
        <p class={message.error ? 'error' : 'meta'} role={message.error ? 'alert' : 'status'}>
          {message.text}{' '}
          {message.path && <a href={routeHash({ view: 'file', path: volumePath(message.path) })}>Open it</a>}
        </p>
      )}
      {packs && !pack && (
        <p class="empty-note">
          No map pack is installed, so the places stand on a plain background. Download a pack below (World covers the whole Earth at low zoom) and the map
          is drawn from it, with no map traffic leaving this computer afterwards.
        </p>
      )}
      {present.length > 1 && (
        <label class="field">
          Map pack{' '}
          <select value={pack?.name} onChange={(e) => setShown((e.target as HTMLSelectElement).value)}>
            {present.map((p) => (
              <option key={p.name} value={p.name}>
                {p.label || p.name}
              </option>
            ))}
          </select>
        </label>
      )}
      {canWrite && (
        <div class="map-tools">
          <label class="field">
            Address hint{' '}
            <input value={hint} placeholder={geocoder ? 'looked up when left empty' : 'optional'} onInput={(e) => setHint((e.target as HTMLInputElement).value)} />
          </label>
          <button type="button" aria-pressed={placing} onClick={() => setPlacing(!placing)}>
            {placing ? 'Click the map to place it…' : 'Place a location'}
          </button>
          <span class="meta">
            New locations go to {basemap?.placeDir || 'Locations'}. Drag a marker to move its location.
            {geocoder && ' The place name is looked up by the declared geocoding service.'}
          </span>
        </div>
      )}
      {packs && features && (
        <MapArea
          key={pack ? `${pack.name}:${pack.bytes ?? 0}` : 'plain'}
          pack={pack}
          features={points}
          attribution={features.attribution}
          placing={placing}
          onPlace={place}
          onMove={move}
        />
      )}
      {features && (features.features ?? []).length === 0 && (
        <p class="meta">No document has a place yet. Place a location on the map, or give a location document its coordinates.</p>
      )}
      <Packs packs={packs} status={status} canWrite={canWrite} onDownload={download} onRemove={remove} />
    </section>
  );
}

// The address the engine wrote into a placed or moved document, for the message.
async function addressOf(path: string, word: string): Promise<string> {
  const r = await api.readText(path);
  if (!r.ok) return '';
  try {
    const doc = JSON.parse(r.value.text) as { address?: string };
    return doc.address ? ` ${word} ${doc.address}` : '';
  } catch {
    return '';
  }
}

function MapArea(props: {
  pack: PackInfo | null;
  features: MapFeature[];
  attribution: string;
  placing: boolean;
  onPlace: (lon: number, lat: number) => void;
  onMove: (path: string, lon: number, lat: number) => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const handle = useRef<MapHandle | null>(null);
  const latest = useRef(props);
  latest.current = props;
  const [failed, setFailed] = useState('');

  useEffect(() => {
    let gone = false;
    loadMap()
      .then((m) =>
        m.openMap(box.current!, {
          pack: props.pack,
          features: props.features,
          attribution: props.attribution,
          onOpen: (path) => (location.hash = routeHash({ view: 'file', path: volumePath(path) })),
          // The latest render says whether a click places, so a click right after the
          // button counts.
          onPlace: (lon, lat) => latest.current.placing && latest.current.onPlace(lon, lat),
          onMove: (path, lon, lat) => latest.current.onMove(path, lon, lat),
        }),
      )
      .then((h) => {
        if (gone) return h.remove();
        handle.current = h;
        h.setPlacing(latest.current.placing);
      })
      .catch((e) => setFailed(String(e?.message ?? e)));
    return () => {
      gone = true;
      handle.current?.remove();
      handle.current = null;
    };
  }, []);
  useEffect(() => handle.current?.setFeatures(props.features), [props.features]);
  useEffect(() => handle.current?.setPlacing(props.placing), [props.placing]);

  return (
    <div class="map-frame">
      {failed && (
        <p class="error" role="alert">
          The map could not be drawn: {failed}
        </p>
      )}
      <div class="map-canvas" ref={box} role="application" aria-label={props.pack ? `Map drawn from ${props.pack.label || props.pack.name}` : 'Map on a plain background'} />
    </div>
  );
}

function Packs(props: {
  packs: PackInfo[] | null;
  status: MapStatus | null;
  canWrite: boolean;
  onDownload: (p: PackInfo) => void;
  onRemove: (p: PackInfo) => void;
}) {
  const { packs, status } = props;
  if (!packs) return null;
  const running = status?.downloading ? status.name : '';
  return (
    <section class="map-packs" aria-label="Map packs">
      <h2>Map packs</h2>
      {status && !status.downloading && status.error && status.name && (
        <p class="error" role="alert">
          {labelOf(packs, status.name)} could not be installed: {status.error}
        </p>
      )}
      <div class="wide-table">
        <table>
          <thead>
            <tr>
              <th>Pack</th>
              <th>Size</th>
              <th>State</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {packs.map((p) => (
              <tr key={p.name} aria-label={`Pack ${p.label || p.name}`}>
                <td>
                  {p.label || p.name}
                  <div class="meta">{[p.bbox ? `area ${p.bbox}` : 'whole world', p.maxZoom ? `zoom up to ${p.maxZoom}` : '', p.license].filter(Boolean).join(', ')}</div>
                </td>
                <td>{p.bytes ? formatSize(p.bytes) : p.present ? '' : 'unknown until downloaded'}</td>
                <td aria-label="State">
                  {running === p.name ? (
                    <span>
                      Downloading: {progressText(status!)} <progress max={status!.total > 0 ? status!.total : undefined} value={status!.total > 0 ? status!.bytes : undefined} />
                    </span>
                  ) : p.present ? (
                    'Installed'
                  ) : (
                    'Not installed'
                  )}
                </td>
                <td>
                  {props.canWrite && p.download && running !== p.name && (
                    <button type="button" disabled={!!running} onClick={() => props.onDownload(p)}>
                      {p.present ? 'Download again' : 'Download'}
                    </button>
                  )}
                  {props.canWrite && p.present && running !== p.name && (
                    <button type="button" onClick={() => props.onRemove(p)}>
                      Remove
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </section>
  );
}

function labelOf(packs: PackInfo[], name: string): string {
  const p = packs.find((x) => x.name === name);
  return p?.label || name;
}
