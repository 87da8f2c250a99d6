import { describe, expect, it } from 'vitest';
import { artStyle, drawArt, mulberry32, seedOf } from './art';

// Reference values were worked out separately with plain 32-bit integer
// arithmetic (xmur3 mixing loop, then mulberry32), not with this module.
describe('seed and generator', () => {
  it.each([
    ['fabricor', 3573335541],
    ['liverant', 645465586],
    ['é-ü', 1823137793],
  ])('seed of %s', (id, seed) => {
    expect(seedOf(id)).toBe(seed);
  });

  it('first draws for a known seed', () => {
    const r = mulberry32(3573335541);
    const got = [r(), r(), r(), r(), r(), r()];
    const want = [
      0.021869609830901027, 0.5099313696846366, 0.3961599718313664, 0.8548344764858484,
      0.23845757567323744, 0.6250148576218635,
    ];
    got.forEach((v, i) => expect(v).toBeCloseTo(want[i], 12));
  });
});

describe('artStyle', () => {
  it.each([
    ['shirt', 'weave'],
    ['ShIrT', 'weave'],
    ['palette', 'weave'],
    ['car', 'speed'],
    ['GAUGE', 'speed'],
    ['map', 'contour'],
    ['image', 'contour'],
    ['layers', 'stack'],
    ['boxes', 'stack'],
    ['package', 'stack'],
    ['hammer', 'grid'],
    ['unknown-key', 'grid'],
    ['', 'grid'],
    [undefined, 'grid'],
  ])('icon %s draws %s', (icon, style) => {
    expect(artStyle(icon)).toBe(style);
  });
});

describe('drawArt', () => {
  it('is the same drawing for the same id', () => {
    for (const style of ['weave', 'speed', 'contour', 'stack', 'grid'] as const) {
      expect(drawArt('fabricor', style)).toEqual(drawArt('fabricor', style));
    }
  });

  it('differs between ids', () => {
    expect(drawArt('fabricor', 'grid')).not.toEqual(drawArt('liverant', 'grid'));
  });

  it('weave: spacing from the first draw, first strands', () => {
    const shapes = drawArt('fabricor', 'weave');
    // s = 15 + floor(5 * 0.0218...) = 15
    expect(shapes[0]).toEqual({ kind: 'line', cls: 'l1', x1: -180, y1: 0, x2: 0, y2: 180 });
    expect(shapes[1]).toEqual({ kind: 'line', cls: 'l2', x1: 0, y1: 0, x2: -180, y2: 180 });
    expect(shapes[2]).toMatchObject({ x1: -165, x2: 15 });
    // x runs -180, -165, ... below 660: 56 pairs, then the seam
    expect(shapes).toHaveLength(56 * 2 + 1);
    const seam = shapes[shapes.length - 1];
    expect(seam).toMatchObject({ kind: 'path', cls: 'l3', stitch: true });
    // y0 = 180 * (0.35 + 0.3 * 0.50993...) = 90.5; first control from the third draw
    const d = (seam as { d: string }).d;
    expect(d.startsWith('M-10 90.5 Q20 85.3 40 97.6')).toBe(true);
    expect(d.match(/Q/g)).toHaveLength(13);
  });

  it('grid: dots then windows, from the known draws', () => {
    const shapes = drawArt('liverant', 'grid');
    const dots = shapes.filter((s) => s.kind === 'dot');
    expect(dots).toHaveLength(130);
    expect(dots.slice(0, 4).map((d) => [d.x, d.y])).toEqual([
      [12, 30],
      [12, 48],
      [12, 66],
      [12, 156],
    ]);
    const rects = shapes.filter((s) => s.kind === 'rect');
    expect(rects).toHaveLength(3);
    expect(rects[0]).toEqual({ kind: 'rect', cls: 'l3', x: 176.2, y: 80.4, w: 138.3, h: 65.9, rx: 6 });
    expect(rects.map((r) => r.kind === 'rect' && r.cls)).toEqual(['l3', 'l2', 'l2']);
  });

  it('speed: first line from the known draws, gauge arcs', () => {
    const shapes = drawArt('speedo', 'speed');
    expect(shapes[0]).toEqual({ kind: 'line', cls: 'l2', x1: 155.9, y1: 104.7, x2: 324.4, y2: 104.7 });
    expect(shapes.slice(0, 18).map((s) => s.kind === 'line' && s.cls)).toEqual(
      Array.from({ length: 18 }, (_, k) => (k % 3 === 0 ? 'l2' : 'l1')),
    );
    expect(shapes.slice(18).map((s) => s.kind === 'path' && s.cls)).toEqual(['l2', 'l3', 'l2', 'l2']);
  });

  it('contour: 9 + 5 closed rings of 49 points with classes by ring', () => {
    const shapes = drawArt('fabricor', 'contour');
    expect(shapes).toHaveLength(14);
    const cls = shapes.map((s) => (s.kind === 'poly' ? s.cls : ''));
    expect(cls).toEqual(['l1', 'l2', 'l1', 'l3', 'l1', 'l2', 'l1', 'l3', 'l1', 'l1', 'l2', 'l1', 'l3', 'l1']);
    for (const s of shapes) {
      if (s.kind !== 'poly') throw new Error('ring expected');
      expect(s.points).toHaveLength(49);
      expect(s.points[48]).toEqual(s.points[0]);
    }
    // centre A from the first two draws of the fabricor seed
    const ax = 480 * (0.55 + 0.25 * 0.021869609830901027);
    const first = shapes[0] as { points: [number, number][] };
    const xs = first.points.map((p) => p[0]);
    expect(Math.min(...xs)).toBeLessThan(ax);
    expect(Math.max(...xs)).toBeGreaterThan(ax);
  });

  it('stack: five rhombi, two cross lines, twelve dots', () => {
    const shapes = drawArt('fabricor', 'stack');
    const c = 480 * (0.62 + 0.12 * 0.021869609830901027);
    expect(shapes[0]).toMatchObject({ kind: 'poly', cls: 'l3' });
    expect((shapes[0] as { points: number[][] }).points[0]).toEqual([Math.round(c * 10) / 10, 2]);
    expect(shapes.slice(0, 5).map((s) => s.kind === 'poly' && s.cls)).toEqual(['l3', 'l2', 'l1', 'l2', 'l1']);
    expect(shapes.filter((s) => s.kind === 'line')).toHaveLength(2);
    const dots = shapes.filter((s) => s.kind === 'dot');
    expect(dots).toHaveLength(12);
    // first dot from the second and third draws
    expect(dots[0]).toMatchObject({ x: Math.round(216 * 0.5099313696846366 * 10) / 10, y: Math.round(180 * 0.3961599718313664 * 10) / 10 });
  });
});
