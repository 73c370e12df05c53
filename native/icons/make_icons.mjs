// Draws the mark (the same shapes as mark.svg) at any size and writes the
// packaging icons plus the raw 32×32 RGBA window icon. Run from this folder:
//   node make_icons.mjs   (needs ImageMagick's convert for the PNG files)
import { writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const hex = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16));
const tileFrom = hex('#1c2540'), tileTo = hex('#090d1a');
const glyphFrom = hex('#5bd4f5'), glyphTo = hex('#9a86ff');
const ink = hex('#0d1326');

// Signed distances in the 1024-unit design space.
function roundedRect(x, y, x0, y0, w, h, r) {
  const qx = Math.abs(x - (x0 + w / 2)) - (w / 2 - r);
  const qy = Math.abs(y - (y0 + h / 2)) - (h / 2 - r);
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
}
function segment(x, y, ax, ay, bx, by) {
  const dx = bx - ax, dy = by - ay;
  const t = Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(x - ax - t * dx, y - ay - t * dy);
}
const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);
const over = (dst, src, alpha) => dst.map((v, i) => v + (src[i] - v) * alpha);

function draw(size) {
  const scale = 1024 / size;
  const cover = (d) => Math.max(0, Math.min(1, 0.5 - d / scale));
  const out = Buffer.alloc(size * size * 4);
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      const x = (px + 0.5) * scale, y = (py + 0.5) * scale;
      const diagonal = (x + y) / 2048;
      const tileAlpha = cover(roundedRect(x, y, 0, 0, 1024, 1024, 230.4));
      let rgb = mix(tileFrom, tileTo, diagonal);
      const glyph = cover(roundedRect(x, y, 192, 256, 640, 512, 72));
      rgb = over(rgb, mix(glyphFrom, glyphTo, Math.max(0, Math.min(1, (x - 192 + y - 256) / 1152))), glyph);
      const chevron = Math.min(segment(x, y, 304, 400, 416, 496), segment(x, y, 416, 496, 304, 592));
      const cursor = segment(x, y, 472, 608, 648, 608);
      rgb = over(rgb, ink, cover(Math.min(chevron, cursor) - 28) * glyph);
      const at = (py * size + px) * 4;
      out[at] = Math.round(rgb[0]); out[at + 1] = Math.round(rgb[1]); out[at + 2] = Math.round(rgb[2]);
      out[at + 3] = Math.round(tileAlpha * 255);
    }
  }
  return out;
}

const work = mkdtempSync(join(tmpdir(), 'lumra-icons-'));
function png(size, name) {
  const raw = join(work, `${size}.rgba`);
  writeFileSync(raw, draw(size));
  execFileSync('/usr/bin/convert', ['-size', `${size}x${size}`, '-depth', '8', `rgba:${raw}`, `png32:${name}`]);
  return name;
}

writeFileSync('window_icon.rgba', draw(32));
png(32, '32x32.png');
png(128, '128x128.png');
png(256, '128x128@2x.png');
png(512, 'icon.png');

// icns: a header and PNG entries (ic07 128, ic08 256, ic09 512).
const entries = [['ic07', 128], ['ic08', 256], ['ic09', 512]].map(([type, size]) => {
  const data = execFileSync('cat', [png(size, join(work, `${type}.png`))]);
  const head = Buffer.alloc(8);
  head.write(type, 0, 'latin1');
  head.writeUInt32BE(data.length + 8, 4);
  return Buffer.concat([head, data]);
});
const body = Buffer.concat(entries);
const header = Buffer.alloc(8);
header.write('icns', 0, 'latin1');
header.writeUInt32BE(body.length + 8, 4);
writeFileSync('icon.icns', Buffer.concat([header, body]));
rmSync(work, { recursive: true });
