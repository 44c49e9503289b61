// Small media files the browser suites write into their projects.
import { createHash } from 'node:crypto';
import { crc32, deflateSync } from 'node:zlib';

// A quarter second of a 440 Hz tone: 8 kHz, 8-bit mono PCM.
export function wav() {
  const n = 2000;
  const b = Buffer.alloc(44 + n);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + n, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(8000, 24);
  b.writeUInt32LE(8000, 28);
  b.writeUInt16LE(1, 32);
  b.writeUInt16LE(8, 34);
  b.write('data', 36);
  b.writeUInt32LE(n, 40);
  for (let i = 0; i < n; i++) b[44 + i] = 128 + Math.round(100 * Math.sin((2 * Math.PI * 440 * i) / 8000));
  return b;
}

// A 64 by 48 pixel PNG of a colour ramp, without EXIF data.
export function png() {
  const [w, h] = [64, 48];
  const chunk = (type, data) => {
    const b = Buffer.alloc(12 + data.length);
    b.writeUInt32BE(data.length, 0);
    b.write(type, 4, 'ascii');
    data.copy(b, 8);
    b.writeUInt32BE(crc32(b.subarray(4, 8 + data.length)), 8 + data.length);
    return b;
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(w, 0);
  head.writeUInt32BE(h, 4);
  head[8] = 8; // bits per sample
  head[9] = 2; // RGB
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) raw.set([x * 4, y * 5, 160], y * (w * 3 + 1) + 1 + x * 3);
  }
  const sig = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([sig, chunk('IHDR', head), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// A PDF of the given number of 200 by 100 point pages, each saying its number.
export function pdf(pages) {
  const objs = ['<< /Type /Catalog /Pages 2 0 R >>'];
  const kids = Array.from({ length: pages }, (_, i) => `${3 + 2 * i} 0 R`).join(' ');
  objs.push(`<< /Type /Pages /Kids [${kids}] /Count ${pages} >>`);
  const font = '<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>';
  for (let i = 0; i < pages; i++) {
    const text = `BT /F1 24 Tf 20 40 Td (Page ${i + 1}) Tj ET`;
    objs.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources ${font} /Contents ${4 + 2 * i} 0 R >>`);
    objs.push(`<< /Length ${text.length} >>\nstream\n${text}\nendstream`);
  }
  let out = '%PDF-1.4\n';
  const offsets = objs.map((o, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n` + offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('');
  out += `trailer\n<< /Size ${objs.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

// A ZIP archive of stored (uncompressed) members, given as [name, bytes] pairs.
export function zip(members) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, data] of members) {
    const bytes = Buffer.from(data);
    const file = Buffer.from(name);
    const crc = crc32(bytes);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x21, 12); // 1980-01-01
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(bytes.length, 18);
    local.writeUInt32LE(bytes.length, 22);
    local.writeUInt16LE(file.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(0x0314, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x21, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(bytes.length, 20);
    central.writeUInt32LE(bytes.length, 24);
    central.writeUInt16LE(file.length, 28);
    central.writeUInt32LE((0o100644 << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    locals.push(local, file, bytes);
    centrals.push(central, file);
    offset += 30 + file.length + bytes.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(members.length, 8);
  end.writeUInt16LE(members.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}

// The guest module every fixture plugin carries: the plugin ABI's exports, an invoke
// that answers nothing.
export const guestModule = Buffer.from(
  '0061736d010000000116046000017f60017f017f60017f0060047f7f7f7f017f030504000102030503010001074005066d656d6f727902000f7a61725f6162' +
    '695f76657273696f6e0000097a61725f616c6c6f630001087a61725f6672656500020a7a61725f696e766f6b6500030a16040600418080040b050041800' +
    '80b02000b040041000b',
  'hex',
);

// A guest module whose every call answers the output {"message": "The file was checked."}.
export const answeringGuest = Buffer.from(
  '0061736d01000000011c0560027f7f017f6000017f60017f017f60017f0060047f7f7f7f017f021c010d7a61725f706c7567696e5f76310a6f757470' +
    '75745f7365740000030504010203040503010001074005066d656d6f727902000f7a61725f6162695f76657273696f6e0001097a61725f616c6c6f63' +
    '0002087a61725f6672656500030a7a61725f696e766f6b6500040a20040600418580040b05004180080b02000b0e0041e0d40341ce0010001a41000b' +
    '0b56010041e0d4030b4e7b22736368656d61223a227a61722e706c7567696e2e726573756c742f7631222c226f7574707574223a7b226d6573736167' +
    '65223a225468652066696c652077617320636865636b65642e227d7d',
  'hex',
);

// An unsigned plugin package (".vizediraz"): the manifest, its inventory, an icon, a
// licence and the guest module (module, by default the one that answers nothing). extra is appended to the manifest, compatibility ([key,
// value] pairs) joins its table, and files ([name, text] pairs) join the members; a null
// description leaves out a member the manifest must have.
export function pluginPackage({ id, name, version, description = 'Helps the browser tests along.', extra = '', files = [], compatibility = [], module = guestModule }) {
  const manifest = Buffer.from(
    [
      'schema = "zar.plugin/v1"',
      `id = ${JSON.stringify(id)}`,
      `name = ${JSON.stringify(name)}`,
      `version = ${JSON.stringify(version)}`,
      'icon = "icon.svg"',
      'tagline = "A plugin of the browser tests"',
      ...(description === null ? [] : [`description = ${JSON.stringify(description)}`]),
      '',
      '[publisher]',
      'name = "Test Publisher"',
      '',
      '[license]',
      'expression = "MIT"',
      'files = ["LICENSE"]',
      '',
      '[compatibility]',
      'zar = ">=1.0"',
      ...compatibility.map(([k, v]) => `${k} = ${JSON.stringify(v)}`),
      '',
      '[runtime]',
      'abi = "zar:plugin/v1.0"',
      'module = "plugin.wasm"',
      extra,
    ].join('\n') + '\n',
  );
  const members = [
    ['icon.svg', Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><circle cx="8" cy="8" r="7" fill="#3a7"/></svg>')],
    ['LICENSE', Buffer.from('MIT License\n\nPermission is hereby granted, free of charge, to any person.\n')],
    ['plugin.wasm', module],
    ...files.map(([path, text]) => [path, Buffer.from(text)]),
  ];
  const listed = [['zar-plugin.toml', manifest], ...members];
  const inventory = Buffer.from(
    JSON.stringify({
      schema: 'zar.plugin.inventory/v1',
      members: listed.map(([path, b]) => ({ path, bytes: b.length, sha256: createHash('sha256').update(b).digest('hex') })),
    }),
  );
  return zip([['zar-plugin.toml', manifest], ['META-INF/inventory.json', inventory], ...members]);
}
