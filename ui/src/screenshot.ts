// The screenshot shortcut: the browser asks the user to share this tab, one frame of it
// is taken, and the picture is saved as a PNG under Screenshots/ in the home volume.
import * as api from './api';
import { notify } from './widgets';

const two = (n: number) => String(n).padStart(2, '0');
// Local time, in a form that sorts and that every file system takes.
const stamp = (d: Date) => `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}.${two(d.getMinutes())}.${two(d.getSeconds())}`;

async function grabFrame(stream: MediaStream): Promise<Blob | null> {
  const video = document.createElement('video');
  video.muted = true;
  video.srcObject = stream;
  await video.play();
  if (!video.videoWidth) await new Promise((r) => video.addEventListener('resize', r, { once: true }));
  const canvas = document.createElement('canvas');
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  canvas.getContext('2d')?.drawImage(video, 0, 0);
  return new Promise((r) => canvas.toBlob(r, 'image/png'));
}

export async function saveScreenshot(): Promise<void> {
  const media = navigator.mediaDevices as (MediaDevices & { getDisplayMedia?: (o: object) => Promise<MediaStream> }) | undefined;
  if (!media?.getDisplayMedia) return notify('This browser cannot take a picture of the tab.', true);
  let stream: MediaStream;
  try {
    stream = await media.getDisplayMedia({ video: true, audio: false, preferCurrentTab: true });
  } catch {
    return notify('No screenshot: the tab was not shared.', true);
  }
  let png: Blob | null = null;
  try {
    png = await grabFrame(stream);
  } finally {
    stream.getTracks().forEach((t) => t.stop());
  }
  if (!png) return notify('No screenshot: the shared tab gave no picture.', true);
  const name = `Screenshot ${stamp(new Date())}.png`;
  // The folder may be there already; only the new file's answer matters.
  await api.makeFolder('@home', 'Screenshots');
  const r = await api.createBinary(`@home/Screenshots/${name}`, png);
  if (!r.ok) return notify(r.message, true);
  notify(`Saved ${name} under Screenshots/.`);
}
