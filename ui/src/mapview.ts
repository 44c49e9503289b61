// The map itself, bundled apart (assets/map.js) and loaded the first time a map is
// shown, so the file list's first paint does not carry the map library. It draws a
// project's map pack from the maps routes with the PMTiles protocol (tiles read by byte
// range from the pack file), labels with the glyph ranges served beside the interface,
// and the located documents as markers; nothing here reaches beyond the page's origin.
import * as maplibregl from 'maplibre-gl';
import { Protocol } from 'pmtiles';

export interface MapFeature {
  lon: number;
  lat: number;
  kind: string;
  path: string;
  title: string;
  geomType?: string;
}

export interface MapPack {
  name: string;
  hasStyle?: boolean;
  attribution?: string;
}

export interface MapOptions {
  pack: MapPack | null;
  features: MapFeature[];
  attribution: string;
  onOpen: (path: string) => void;
  // Every click on the map; the screen knows whether it places a location.
  onPlace: (lon: number, lat: number) => void;
  onMove: (path: string, lon: number, lat: number) => void;
}

export interface MapHandle {
  setFeatures: (features: MapFeature[]) => void;
  setPlacing: (on: boolean) => void;
  remove: () => void;
}

let ready = false;

function setUp() {
  if (ready) return;
  ready = true;
  maplibregl.setWorkerUrl(new URL('/assets/map-worker.js', location.origin).href);
  const protocol = new Protocol();
  maplibregl.addProtocol('pmtiles', protocol.tile);
}

const glyphs = () => `${location.origin}/glyphs/{fontstack}/{range}.pbf`;
const packURL = (name: string) => `pmtiles://${location.origin}/api/v1/maps/${encodeURIComponent(name)}/file`;
const font = ['Noto Sans Regular'];

// A plain style for a pack that brings none: land, water, roads, borders and place
// names, by the layer names of the common vector basemap schema.
function packStyle(pack: MapPack, attribution: string): maplibregl.StyleSpecification {
  const src = { source: 'pack' };
  return {
    version: 8,
    glyphs: glyphs(),
    sources: { pack: { type: 'vector', url: packURL(pack.name), attribution: pack.attribution || attribution } },
    layers: [
      { id: 'sea', type: 'background', paint: { 'background-color': '#cadfea' } },
      { ...src, id: 'earth', type: 'fill', 'source-layer': 'earth', paint: { 'fill-color': '#f1eee6' } },
      { ...src, id: 'landuse', type: 'fill', 'source-layer': 'landuse', paint: { 'fill-color': '#e1ead2', 'fill-opacity': 0.7 } },
      { ...src, id: 'water', type: 'fill', 'source-layer': 'water', paint: { 'fill-color': '#cadfea' } },
      { ...src, id: 'earth-edge', type: 'line', 'source-layer': 'earth', paint: { 'line-color': '#bdb5a5', 'line-width': 0.6 } },
      { ...src, id: 'roads', type: 'line', 'source-layer': 'roads', paint: { 'line-color': '#ffffff', 'line-width': 1.2 } },
      { ...src, id: 'boundaries', type: 'line', 'source-layer': 'boundaries', paint: { 'line-color': '#a89cb5', 'line-dasharray': [3, 2] } },
      {
        ...src,
        id: 'places',
        type: 'symbol',
        'source-layer': 'places',
        layout: { 'text-field': ['get', 'name'], 'text-font': font, 'text-size': 12 },
        paint: { 'text-color': '#444', 'text-halo-color': '#fff', 'text-halo-width': 1.2 },
      },
    ],
  };
}

// A pack's own style names its tiles and fonts where it was made; here they are read
// from this server, and the sprite sheet, which no pack carries, is left out.
function localStyle(style: maplibregl.StyleSpecification, pack: MapPack): maplibregl.StyleSpecification {
  const sources: maplibregl.StyleSpecification['sources'] = {};
  for (const [id, s] of Object.entries(style.sources ?? {})) {
    if (s.type === 'vector' || s.type === 'raster') {
      const { tiles: _tiles, ...rest } = s as maplibregl.VectorSourceSpecification;
      sources[id] = { ...rest, url: packURL(pack.name) } as maplibregl.VectorSourceSpecification;
    }
  }
  const layers = (style.layers ?? []).filter((l) => !('source' in l) || (l.source && sources[l.source]));
  const { sprite: _sprite, ...rest } = style;
  return { ...rest, glyphs: glyphs(), sources, layers };
}

const blank = (): maplibregl.StyleSpecification => ({
  version: 8,
  glyphs: glyphs(),
  sources: {},
  layers: [{ id: 'plain', type: 'background', paint: { 'background-color': '#e7ecef' } }],
});

async function styleFor(pack: MapPack | null, attribution: string): Promise<maplibregl.StyleSpecification> {
  if (!pack) return blank();
  if (pack.hasStyle) {
    try {
      const r = await fetch(`/api/v1/maps/${encodeURIComponent(pack.name)}/style`, { credentials: 'same-origin' });
      if (r.ok) return localStyle(await r.json(), pack);
    } catch {
      // The pack's own style is optional: the plain one draws the same tiles.
    }
  }
  return packStyle(pack, attribution);
}

export async function openMap(el: HTMLElement, opts: MapOptions): Promise<MapHandle> {
  setUp();
  const map = new maplibregl.Map({
    container: el,
    style: await styleFor(opts.pack, opts.attribution),
    center: [0, 20],
    zoom: 1,
    attributionControl: { compact: false, customAttribution: opts.pack ? undefined : opts.attribution },
  });
  map.addControl(new maplibregl.NavigationControl({ showCompass: false }), 'top-right');
  // The page's tests and the screen read the library's own projection through this.
  (el as HTMLElement & { mapLibre?: maplibregl.Map }).mapLibre = map;
  let markers: maplibregl.Marker[] = [];

  map.on('click', (e) => opts.onPlace(e.lngLat.lng, e.lngLat.lat));

  const draw = (features: MapFeature[]) => {
    for (const m of markers) m.remove();
    markers = features.map((f) => {
      const pin = document.createElement('button');
      pin.type = 'button';
      pin.className = `map-marker map-marker-${f.kind}`;
      pin.dataset.path = f.path;
      pin.title = f.title;
      const dot = document.createElement('span');
      dot.className = 'map-marker-dot';
      const label = document.createElement('span');
      label.className = 'map-marker-label';
      label.textContent = f.title;
      pin.append(dot, label);
      // Only a point location can be moved; other shapes stand at their centre.
      const movable = f.kind === 'location' && (f.geomType ?? 'Point') === 'Point';
      const marker = new maplibregl.Marker({ element: pin, draggable: movable, anchor: 'left', offset: [-7, 0] }).setLngLat([f.lon, f.lat]).addTo(map);
      let dragged = false;
      marker.on('dragstart', () => (dragged = true));
      marker.on('dragend', () => {
        const p = marker.getLngLat();
        opts.onMove(f.path, p.lng, p.lat);
      });
      pin.addEventListener('click', (e) => {
        e.stopPropagation();
        if (dragged) {
          dragged = false;
          return;
        }
        opts.onOpen(f.path);
      });
      return marker;
    });
  };
  draw(opts.features);
  if (opts.features.length) {
    const b = new maplibregl.LngLatBounds();
    for (const f of opts.features) b.extend([f.lon, f.lat]);
    map.fitBounds(b, { padding: 80, maxZoom: 6, animate: false });
  }

  return {
    setFeatures: draw,
    setPlacing: (on) => {
      map.getCanvas().style.cursor = on ? 'crosshair' : '';
    },
    remove: () => map.remove(),
  };
}
