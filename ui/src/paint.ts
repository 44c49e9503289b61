// Thumbnails the browser paints itself: for a document whose type has an icon
// template, the server hands out the template's HTML instead of a picture. The HTML is
// drawn as an SVG image (no script runs in one, and nothing outside it loads), copied
// onto a canvas and uploaded as a JPEG, which the server then serves to every listing.
import * as api from './api';

// The server keeps painted thumbnails of at most 256 pixels a side and 128 KiB.
export const paintEdge = 256;
export const paintLimit = 131072;

// Lower qualities are tried only when a busy picture comes out over the limit.
const qualities = [0.85, 0.7, 0.5, 0.3];

// One painting at a time: a folder full of documents paints its rows one after the
// other instead of parsing and encoding them all at once.
let queue: Promise<unknown> = Promise.resolve();

export function paintThumb(path: string, ask: { type: string; role: string; version: string }): Promise<Blob | null> {
  const job = queue.then(() => paintAndStore(path, ask));
  queue = job.catch(() => null);
  return job;
}

async function paintAndStore(path: string, ask: { type: string; role: string; version: string }): Promise<Blob | null> {
  const html = await api.typeRender(ask.type, path, ask.role);
  if (!html.ok) return null;
  const jpeg = await rasterise(await iconSVG(html.value));
  if (!jpeg) return null;
  // A refused upload (the file changed meanwhile) still shows what was painted; the
  // next listing asks again for the new version.
  await api.putThumb(path, jpeg, ask.version);
  return jpeg;
}

// The template's fragment as a self-contained SVG document: parsed as HTML, written
// out as XHTML inside a foreignObject, with its pictures inlined because an SVG image
// loads nothing from outside.
async function iconSVG(fragment: string): Promise<string> {
  const doc = new DOMParser().parseFromString(`<!doctype html><html><body>${fragment}</body></html>`, 'text/html');
  for (const s of doc.querySelectorAll('script')) s.remove();
  for (const img of doc.querySelectorAll('img')) {
    const src = img.getAttribute('src') ?? '';
    const inline = src ? await inlinePicture(src) : null;
    if (inline) img.setAttribute('src', inline);
    else img.remove();
  }
  const reset = doc.createElement('style');
  reset.textContent = `body { margin: 0; width: ${paintEdge}px; height: ${paintEdge}px; overflow: hidden; }`;
  doc.body.prepend(reset);
  const body = new XMLSerializer().serializeToString(doc.body);
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${paintEdge}" height="${paintEdge}"><foreignObject x="0" y="0" width="100%" height="100%">${body}</foreignObject></svg>`;
}

// A picture of this server as a data address; pictures from elsewhere are left out.
async function inlinePicture(src: string): Promise<string | null> {
  let url: URL;
  try {
    url = new URL(src, location.href);
  } catch {
    return null;
  }
  if (url.origin !== location.origin) return src.startsWith('data:image/') ? src : null;
  try {
    const res = await fetch(url, { credentials: 'same-origin' });
    if (!res.ok || res.status === 204) return null;
    const blob = await res.blob();
    return await new Promise((resolve) => {
      const r = new FileReader();
      r.onload = () => resolve(typeof r.result === 'string' ? r.result : null);
      r.onerror = () => resolve(null);
      r.readAsDataURL(blob);
    });
  } catch {
    return null;
  }
}

// Draws the SVG at the thumbnail's size and encodes it. The image goes through a data
// address: a blob address of an SVG with HTML in it would taint the canvas.
async function rasterise(svg: string): Promise<Blob | null> {
  const img = new Image(paintEdge, paintEdge);
  img.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg);
  try {
    await img.decode();
  } catch {
    return null;
  }
  const canvas = document.createElement('canvas');
  canvas.width = paintEdge;
  canvas.height = paintEdge;
  const g = canvas.getContext('2d');
  if (!g) return null;
  // JPEG has no transparency: what the template leaves open is white, not black.
  g.fillStyle = '#fff';
  g.fillRect(0, 0, paintEdge, paintEdge);
  g.drawImage(img, 0, 0, paintEdge, paintEdge);
  try {
    for (const q of qualities) {
      const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/jpeg', q));
      if (blob && blob.size <= paintLimit) return blob;
    }
  } catch {
    // A canvas the browser considers tainted cannot be exported: no thumbnail then.
  }
  return null;
}
