import { describe, expect, it } from 'vitest';
import { render } from '@testing-library/react';
import { drawArt } from './art';
import { artPaths, ToolArt } from './ToolArt';

describe('artPaths', () => {
  it.each([
    ['weave', ['l1', 'l2', 'l3 stitch']],
    ['speed', ['l2', 'l1', 'l3']],
    ['contour', ['l1', 'l2', 'l3']],
    ['stack', ['l3', 'l2', 'l1', 'dot']],
    ['grid', ['dot', 'l3', 'l1', 'l2']],
  ] as const)('%s groups by class in first-use order', (style, classes) => {
    expect(artPaths(drawArt('fabricor', style)).map((p) => p.cls)).toEqual(classes);
  });

  it('keeps every shape: one move per shape', () => {
    for (const style of ['weave', 'speed', 'contour', 'stack', 'grid'] as const) {
      const shapes = drawArt('liverant', style);
      const moves = artPaths(shapes).reduce((n, p) => n + (p.d.match(/M/g)?.length ?? 0), 0);
      expect(moves).toBe(shapes.length);
    }
  });

  it('a dot is a filled square of its size', () => {
    const d = artPaths([{ kind: 'dot', x: 12, y: 30, size: 1.6 }])[0].d;
    expect(d).toBe('M12 30h1.6v1.6h-1.6Z');
  });
});

describe('ToolArt', () => {
  it('renders the same markup for the same id and the style of its icon key', () => {
    const a = render(<ToolArt id="fabricor" icon="Shirt" />).container.innerHTML;
    const b = render(<ToolArt id="fabricor" icon="shirt" />).container.innerHTML;
    const other = render(<ToolArt id="liverant" icon="shirt" />).container.innerHTML;
    expect(a).toBe(b);
    expect(a).not.toBe(other);
    expect(a).toContain('data-art="weave"');
    expect(a).toContain('preserveAspectRatio="xMidYMid slice"');
  });
});
