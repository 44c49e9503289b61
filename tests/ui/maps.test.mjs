// The map screen in headless Chromium against `zar serve`, as a person uses it. The
// project's packs include one whose archive (vector tiles of the Natural Earth countries
// and cities, built by tests/maps/make_archive.py) is served by a plain HTTP server on
// 127.0.0.1, and one whose box crosses the 180th meridian, which the engine refuses.
// Before any pack the places stand on a plain background; the pack is downloaded and
// drawn, a marker stands where the map library projects its document's point, a click
// opens the document, a click on the map places a new location and a drag moves it, and
// the pack is removed again; a declared geocoding service on 127.0.0.1 names the places.
// No request of the page leaves the project's server.
// Screenshots at 1280 and 390 px go to ZAR_UI_OUT (or a temporary folder).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { appendFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { freePort, launchChromium, needChromium, removeTree, repo, screenshotDir, screenshots, serve, tempProject, until, watchProblems, zar } from './harness.mjs';

needChromium();

const out = screenshotDir();
const harbour = { lon: 12.57, lat: 55.68 };
let root, packs, packServer, geocoder, server, browser;
// The reverse-geocoding service the project declares: a plain HTTP server on 127.0.0.1
// answering each lookup with a numbered street address.
const lookups = [];

function buildDir() {
  return process.env.ZAR_BIN ? join(process.env.ZAR_BIN, '..', '..') : join(repo, 'build');
}

before(async () => {
  root = tempProject('zar-ui-maps-');
  packs = tempProject('zar-ui-map-packs-');
  mkdirSync(join(packs, 'fixture'));
  const made = spawnSync('/usr/bin/python3', [
    join(repo, 'tests', 'maps', 'make_archive.py'),
    join(buildDir(), 'naturalearth'),
    join(packs, 'fixture', 'basemap.pmtiles'),
    '--max-zoom',
    '4',
    '--mvt',
  ]);
  assert.equal(made.status, 0, `make_archive.py failed (scripts/deps.sh unpacks the Natural Earth data): ${made.stderr}`);
  const port = await freePort();
  packServer = spawn('/usr/bin/python3', ['-m', 'http.server', String(port), '--bind', '127.0.0.1', '--directory', packs], { stdio: 'ignore' });
  await until(async () => {
    try {
      return (await fetch(`http://127.0.0.1:${port}/fixture/basemap.pmtiles`, { method: 'HEAD' })).ok;
    } catch {
      return false;
    }
  }, 30000);

  geocoder = createServer((req, res) => {
    lookups.push(new URL(req.url, 'http://x').searchParams);
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ adressebetegnelse: `Havnegade ${lookups.length}` }));
  });
  await new Promise((r) => geocoder.listen(0, '127.0.0.1', r));

  zar(root, ['init']);
  appendFileSync(
    join(root, '.zevarizov', 'config.toml'),
    `\n[[maps.packs]]\nname = "fixture"\nlabel = "Fixture"\nurl = "http://127.0.0.1:${port}/fixture/basemap.pmtiles"\nattribution = "Natural Earth"\n` +
      `\n[[maps.packs]]\nname = "dateline"\nlabel = "Date line"\nbbox = "170,-10,-170,10"\nmaxZoom = 2\n` +
      `\n[maps.geocode]\nprovider = "harbour-office"\nurl = "http://127.0.0.1:${geocoder.address().port}/reverse"\n`,
  );
  mkdirSync(join(root, 'Locations'));
  writeFileSync(
    join(root, 'Locations', 'harbour.location'),
    JSON.stringify({ title: 'Harbour', geometry: { type: 'Point', coordinates: [harbour.lon, harbour.lat] } }),
  );
  zar(root, ['scan']);
  server = await serve(root);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  packServer?.kill();
  geocoder?.close();
  if (root) removeTree(root);
  if (packs) removeTree(packs);
});

// Where the map library puts a point, in page pixels, and where the marker's dot is.
async function projected(page, lon, lat) {
  return page.evaluate(
    ([lon, lat]) => {
      const el = document.querySelector('.map-canvas');
      const p = el.mapLibre.project([lon, lat]);
      const r = el.getBoundingClientRect();
      return { x: r.left + p.x, y: r.top + p.y };
    },
    [lon, lat],
  );
}

// The markers are drawn anew whenever the places are read again, so a dot looked up
// between two drawings has no box yet: look again.
async function dotCentre(marker) {
  let b = null;
  await until(async () => !!(b = await marker.locator('.map-marker-dot').boundingBox()));
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

// The document's point lies under the pixel the mouse used (to the pixel's rounding),
// both taken within the map, since messages above it may have moved it down the page.
async function near(page, doc, at, box) {
  const [lon, lat] = doc.geometry.coordinates;
  const p = await page.evaluate(([lon, lat]) => document.querySelector('.map-canvas').mapLibre.project([lon, lat]), [lon, lat]);
  const want = { x: at.x - box.x, y: at.y - box.y };
  assert.ok(Math.abs(p.x - want.x) <= 2.5 && Math.abs(p.y - want.y) <= 2.5, `${JSON.stringify(doc)} is drawn at ${JSON.stringify(p)}, not ${JSON.stringify(want)}`);
}

const mapIdle = (page) => page.evaluate(() => {
  const m = document.querySelector('.map-canvas')?.mapLibre;
  return !!m && m.loaded() && m.areTilesLoaded() && !m.isMoving();
});

const readDoc = (name) => JSON.parse(readFileSync(join(root, 'Locations', name), 'utf8'));

test('a pack is downloaded and drawn, locations are placed, opened and moved, and the pack removed', async () => {
  const problems = [];
  const requests = [];
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  watchProblems(page, problems);
  page.on('request', (r) => requests.push(r.url()));
  // The Locations listing leads to its map view.
  await page.goto(server.base + '/');
  await page.getByRole('navigation').getByRole('link', { name: 'Locations' }).click();
  await page.getByRole('link', { name: 'Map view' }).click();

  // Before any pack: the way to get one, and the places on a plain background.
  await page.getByText(/^No map pack is installed, so the places stand on a plain background/).waitFor();
  await page.getByRole('application', { name: 'Map on a plain background' }).waitFor();
  const harbourMarker = page.locator('.map-marker', { hasText: 'Harbour' });
  await harbourMarker.waitFor();
  await until(() => mapIdle(page), 30000);
  await screenshots(page, out, 'maps-empty', () => until(() => mapIdle(page), 30000));

  // The refused pack says why in the engine's words.
  const packsTable = page.getByRole('region', { name: 'Map packs' });
  await packsTable.getByRole('row', { name: 'Pack Date line' }).getByRole('button', { name: 'Download' }).click();
  await packsTable
    .getByRole('alert')
    .filter({ hasText: /^Date line could not be installed: maps: bbox "170,-10,-170,10" needs west below east and south below north; a box across the 180th meridian needs two packs/ })
    .waitFor({ timeout: 30000 });

  // The pack served on 127.0.0.1 is downloaded and the map drawn from it.
  const fixtureRow = packsTable.getByRole('row', { name: 'Pack Fixture' });
  assert.equal(await fixtureRow.getByLabel('State').textContent(), 'Not installed');
  await fixtureRow.getByRole('button', { name: 'Download' }).click();
  await until(async () => (await fixtureRow.getByLabel('State').textContent()) === 'Installed', 60000);
  await page.getByRole('application', { name: 'Map drawn from Fixture' }).waitFor();
  assert.equal(await page.getByText(/^No map pack is installed/).count(), 0);
  await until(() => mapIdle(page), 30000);
  assert.ok(requests.some((u) => u.endsWith('/api/v1/maps/fixture/file')), 'the tiles are read from the pack route');
  assert.ok(requests.some((u) => u.includes('/glyphs/Noto%20Sans%20Regular/0-255.pbf')), 'the labels use the served glyphs');
  await page.getByText('Natural Earth').first().waitFor();

  // The marker stands where the library projects the document's point.
  const want = await projected(page, harbour.lon, harbour.lat);
  const got = await dotCentre(harbourMarker);
  assert.ok(Math.abs(want.x - got.x) <= 2 && Math.abs(want.y - got.y) <= 2, `marker at ${JSON.stringify(got)}, point at ${JSON.stringify(want)}`);
  await screenshots(page, out, 'maps-pack', () => until(() => mapIdle(page), 30000));
  await until(() => mapIdle(page), 30000);

  // A click on a marker opens its document.
  await harbourMarker.click();
  await until(async () => (await page.getByLabel('Title').inputValue().catch(() => '')) === 'Harbour', 30000);
  assert.equal(decodeURIComponent(new URL(page.url()).hash), '#/file/@home/Locations/harbour.location');
  await page.goBack();
  await page.getByRole('application', { name: 'Map drawn from Fixture' }).waitFor();
  await until(() => mapIdle(page), 30000);

  // Placing: the button, then a click on the map.
  await page.getByRole('button', { name: 'Place a location' }).click();
  await page.getByRole('button', { name: 'Click the map to place it…' }).waitFor();
  // Measured after the button, whose click may have scrolled the page.
  const box = await page.locator('.map-canvas').boundingBox();
  const at = { x: box.x + box.width * 0.3, y: box.y + box.height * 0.6 };
  await page.mouse.click(at.x, at.y);
  // The declared geocoder names the place.
  await page.getByRole('status').filter({ hasText: /^Placed Untitled-1 at Havnegade 1\./ }).waitFor();
  const placed = readDoc('untitled-1.location');
  assert.equal(placed.title, 'Untitled-1');
  assert.equal(placed.address, 'Havnegade 1');
  assert.equal(lookups[0].get('srid'), '4326');
  assert.equal(Number(lookups[0].get('x')), placed.geometry.coordinates[0]);
  await near(page, placed, at, box);
  const newMarker = page.locator('.map-marker', { hasText: 'Untitled-1' });
  await newMarker.waitFor();

  // Moving: the new marker dragged elsewhere; the file takes the point it was dropped on.
  const before = await page.locator('.map-canvas').boundingBox();
  const from = await dotCentre(newMarker);
  const to = { x: from.x + 120, y: from.y - 80 };
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + 40, from.y - 20, { steps: 4 });
  await page.mouse.move(to.x, to.y, { steps: 8 });
  await page.mouse.up();
  await page.getByRole('status').filter({ hasText: /^Moved Untitled-1 to Havnegade 2\./ }).waitFor();
  const moved = readDoc('untitled-1.location');
  assert.equal(moved.address, 'Havnegade 2');
  await near(page, moved, to, before);
  assert.notDeepEqual(moved.geometry.coordinates, placed.geometry.coordinates);
  await until(async () => {
    const p = await projected(page, moved.geometry.coordinates[0], moved.geometry.coordinates[1]);
    const d = await dotCentre(newMarker);
    return Math.abs(p.x - d.x) <= 2 && Math.abs(p.y - d.y) <= 2;
  });

  // Removing the pack, once confirmed, brings the plain background back.
  await fixtureRow.getByRole('button', { name: 'Remove' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Remove' }).click();
  await page.getByText('Fixture was removed.').waitFor();
  await until(async () => (await fixtureRow.getByLabel('State').textContent()) === 'Not installed');
  await page.getByRole('application', { name: 'Map on a plain background' }).waitFor();
  await page.getByText(/^No map pack is installed/).waitFor();

  const outside = requests.filter((u) => !u.startsWith(server.base + '/') && !u.startsWith('blob:') && !u.startsWith('data:'));
  assert.deepEqual(outside, []);
  assert.deepEqual(problems, []);
  await page.close();
});
