// Seeded line art for tool cards. The drawing is a pure function of the tool id
// and its icon key, so a tool shows the same picture on every screen and start.

export type ArtStyle = 'weave' | 'speed' | 'contour' | 'stack' | 'grid';
export type ArtClass = 'l1' | 'l2' | 'l3';

export type Shape =
  | { kind: 'line'; cls: ArtClass; x1: number; y1: number; x2: number; y2: number }
  | { kind: 'path'; cls: ArtClass; d: string; stitch?: boolean }
  | { kind: 'poly'; cls: ArtClass; points: [number, number][]; closed: boolean }
  | { kind: 'rect'; cls: ArtClass; x: number; y: number; w: number; h: number; rx: number }
  | { kind: 'dot'; x: number; y: number; size: number };

export const ART_WIDTH = 480;
export const ART_HEIGHT = 180;

const STYLE_BY_ICON = new Map<string, ArtStyle>([
  ['shirt', 'weave'],
  ['palette', 'weave'],
  ['car', 'speed'],
  ['gauge', 'speed'],
  ['map', 'contour'],
  ['image', 'contour'],
  ['layers', 'stack'],
  ['boxes', 'stack'],
  ['package', 'stack'],
]);

export function artStyle(icon: string | null | undefined): ArtStyle {
  return STYLE_BY_ICON.get(String(icon ?? '').toLowerCase()) ?? 'grid';
}

// The mixing loop of the xmur3 string hash, over UTF-16 code units.
export function seedOf(id: string): number {
  let h = 0x6a09e667 ^ id.length;
  for (let i = 0; i < id.length; i++) {
    h = Math.imul(h ^ id.charCodeAt(i), 0xcc9e2d51);
    h = (h << 13) | (h >>> 19);
  }
  return h >>> 0;
}

// mulberry32: each call advances the state by 0x6D2B79F5 and yields [0, 1).
export function mulberry32(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const r1 = (v: number) => Math.round(v * 10) / 10;

function line(cls: ArtClass, x1: number, y1: number, x2: number, y2: number): Shape {
  return { kind: 'line', cls, x1: r1(x1), y1: r1(y1), x2: r1(x2), y2: r1(y2) };
}

function weave(r: () => number, out: Shape[]) {
  const s = 15 + Math.floor(5 * r());
  for (let x = -180; x < 660; x += s) {
    out.push(line('l1', x, 0, x + 180, 180));
    out.push(line('l2', x + 180, 0, x, 180));
  }
  const y0 = 180 * (0.35 + 0.3 * r());
  let d = `M-10 ${r1(y0)}`;
  for (let x = 0; x <= 500; x += 40) {
    const cx = x + 20;
    const cy = y0 + 50 * (r() - 0.5);
    const ex = x + 40;
    const ey = y0 + 20 * (r() - 0.5);
    d += ` Q${r1(cx)} ${r1(cy)} ${r1(ex)} ${r1(ey)}`;
  }
  out.push({ kind: 'path', cls: 'l3', d, stitch: true });
}

function speed(r: () => number, out: Shape[]) {
  for (let k = 0; k < 18; k++) {
    const y = 12 + 156 * r();
    const x = 264 * r();
    const len = 60 + 220 * r();
    out.push(line(k % 3 === 0 ? 'l2' : 'l1', x, y, x + len, y));
  }
  const cx = 480 * (0.72 + 0.12 * r());
  const cy = 111.6;
  [26, 42, 58, 74].forEach((rad, i) => {
    const d = `M${r1(cx - rad)} ${cy} A${rad} ${rad} 0 0 1 ${r1(cx + rad)} ${cy}`;
    out.push({ kind: 'path', cls: i === 1 ? 'l3' : 'l2', d });
  });
}

function contour(r: () => number, out: Shape[]) {
  const a = { x: 480 * (0.55 + 0.25 * r()), y: 180 * (0.3 + 0.4 * r()), rings: 9, step: 17 };
  const b = { x: 480 * (0.1 + 0.25 * r()), y: 180 * (0.55 + 0.3 * r()), rings: 5, step: 14 };
  for (const c of [a, b]) {
    const phi = 2 * Math.PI * r();
    for (let ring = 1; ring <= c.rings; ring++) {
      const u = ring * c.step;
      const points: [number, number][] = [];
      for (let t = 0; t <= 48; t++) {
        const th = (2 * Math.PI * t) / 48;
        const m = 1 + 0.16 * Math.sin(3 * th + phi + 0.4 * ring) + 0.08 * Math.sin(5 * th - phi);
        points.push([r1(c.x + 1.5 * u * m * Math.cos(th)), r1(c.y + u * m * Math.sin(th))]);
      }
      const cls: ArtClass = ring % 4 === 0 ? 'l3' : ring % 2 === 1 ? 'l1' : 'l2';
      out.push({ kind: 'poly', cls, points, closed: true });
    }
  }
}

function stack(r: () => number, out: Shape[]) {
  const c = 480 * (0.62 + 0.12 * r());
  for (let s = 0; s < 5; s++) {
    const y = 36 + 26 * s;
    const cls: ArtClass = s === 0 ? 'l3' : s % 2 === 1 ? 'l2' : 'l1';
    const points: [number, number][] = [
      [r1(c), y - 34],
      [r1(c + 120), y],
      [r1(c), y + 34],
      [r1(c - 120), y],
    ];
    out.push({ kind: 'poly', cls, points, closed: true });
  }
  for (const f of [1 / 3, 2 / 3]) {
    out.push(line('l2', c - 120 * (1 - f), 36 - 34 * f, c + 120 * f, 36 + 34 * (1 - f)));
  }
  for (let i = 0; i < 12; i++) {
    const x = 216 * r();
    const y = 180 * r();
    out.push({ kind: 'dot', x: r1(x), y: r1(y), size: 2 });
  }
}

function grid(r: () => number, out: Shape[]) {
  for (let x = 12; x < 480; x += 18) {
    for (let y = 12; y < 180; y += 18) {
      if (r() < 0.55) out.push({ kind: 'dot', x, y, size: 1.6 });
    }
  }
  for (let k = 0; k < 3; k++) {
    const w = 90 + 110 * r();
    const h = 44 + 50 * r();
    const x = 168 + r() * (288 - w);
    const y = 10 + r() * (160 - h);
    out.push({ kind: 'rect', cls: k === 0 ? 'l3' : 'l2', x: r1(x), y: r1(y), w: r1(w), h: r1(h), rx: 6 });
    out.push(line('l1', x, y + 12, x + w, y + 12));
  }
}

const DRAW: Record<ArtStyle, (r: () => number, out: Shape[]) => void> = { weave, speed, contour, stack, grid };

export function drawArt(id: string, style: ArtStyle): Shape[] {
  const out: Shape[] = [];
  DRAW[style](mulberry32(seedOf(id)), out);
  return out;
}
