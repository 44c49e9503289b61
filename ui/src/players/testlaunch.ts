// The browser player of the `test-launch` engine. It runs in a frame sandboxed
// without same-origin rights, so it reaches neither the server nor the page: the page
// hands it the launch bundle and asks it for checkpoints, restores and posters by
// message. The program it runs is the source's text after its first line and mode
// byte; its machine state is the number of steps taken, which Step advances.

type Inbound =
  | { kind: 'launch'; bundle: ArrayBuffer }
  | { kind: 'checkpoint' }
  | { kind: 'restore'; state: ArrayBuffer }
  | { kind: 'poster' };

const parentOrigin = (() => {
  try {
    return new URL(location.href.replace(/^blob:/, '')).origin;
  } catch {
    return '*';
  }
})();

function tell(msg: unknown, transfer: Transferable[] = []) {
  parent.postMessage(msg, parentOrigin, transfer);
}

let program = '';
let steps = 0;
let running = false;

const statusLine = document.getElementById('status')!;
const canvas = document.getElementById('screen') as HTMLCanvasElement;
const stepButton = document.getElementById('step') as HTMLButtonElement;

function draw() {
  const g = canvas.getContext('2d')!;
  g.fillStyle = '#1c2f5a';
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.fillStyle = '#f0c020';
  g.fillRect(16, 16, 224, 8);
  g.fillStyle = '#ffffff';
  g.font = '16px sans-serif';
  g.fillText(program.slice(0, 28), 16, 64);
  g.font = 'bold 40px sans-serif';
  g.fillText(String(steps), 16, 140);
  statusLine.textContent = running ? `Running: ${program} (step ${steps})` : 'Waiting for the program';
}

// The bundle: an 8-byte magic, the header and payload lengths, their checksums, the
// JSON header, then the source followed by the role files.
function readBundle(buf: ArrayBuffer): { source: Uint8Array; header: { engine?: string; sourceSize?: number } } | string {
  const bytes = new Uint8Array(buf);
  if (bytes.length < 24) return 'the launch bundle is truncated';
  if (String.fromCharCode(...bytes.slice(0, 7)) !== 'ZYRBNDL' || bytes[7] !== 1) return 'the launch bundle has a wrong magic';
  const view = new DataView(buf);
  const h = view.getUint32(8, true);
  const p = view.getUint32(12, true);
  if (24 + h + p !== bytes.length) return 'the launch bundle has wrong lengths';
  if (crc32(bytes.subarray(24, 24 + h)) !== view.getUint32(16, true)) return 'the launch bundle header is damaged';
  if (crc32(bytes.subarray(24 + h)) !== view.getUint32(20, true)) return 'the launch bundle payload is damaged';
  const header = JSON.parse(new TextDecoder().decode(bytes.subarray(24, 24 + h)));
  if (header.engine !== 'test-launch') return `this player does not run the engine ${header.engine}`;
  const size = Number(header.sourceSize ?? 0);
  return { source: bytes.subarray(24 + h, 24 + h + size), header };
}

let table: Uint32Array | undefined;
function crc32(data: Uint8Array): number {
  if (!table) {
    table = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      table[n] = c >>> 0;
    }
  }
  let c = 0xffffffff;
  for (const b of data) c = table[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

stepButton.addEventListener('click', () => {
  if (!running) return;
  steps++;
  draw();
});

addEventListener('message', (e: MessageEvent<Inbound>) => {
  if (e.source !== parent) return;
  const m = e.data;
  if (m.kind === 'launch') {
    const got = readBundle(m.bundle);
    if (typeof got === 'string') return tell({ kind: 'failed', message: got });
    const text = new TextDecoder().decode(got.source);
    // The byte after the first line is the fixture's mode; the program follows it.
    program = text.split('\n').slice(1).join(' ').slice(1).trim() || '(empty program)';
    steps = 0;
    running = true;
    stepButton.disabled = false;
    draw();
    tell({ kind: 'running', program });
  } else if (m.kind === 'checkpoint') {
    const state = new TextEncoder().encode(JSON.stringify({ steps })).buffer;
    tell({ kind: 'checkpoint', state }, [state]);
  } else if (m.kind === 'restore') {
    try {
      const s = JSON.parse(new TextDecoder().decode(m.state));
      if (typeof s.steps !== 'number') throw new Error('no steps');
      steps = s.steps;
      draw();
      tell({ kind: 'restored', steps });
    } catch {
      tell({ kind: 'failed', message: 'the checkpoint holds no state this player reads' });
    }
  } else if (m.kind === 'poster') {
    canvas.toBlob(
      async (blob) => {
        if (!blob) return tell({ kind: 'failed', message: 'the poster could not be captured' });
        const jpeg = await blob.arrayBuffer();
        tell({ kind: 'poster', jpeg }, [jpeg]);
      },
      'image/jpeg',
      0.9,
    );
  }
});

draw();
tell({ kind: 'ready' });
