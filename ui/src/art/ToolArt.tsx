import { memo, useMemo, type CSSProperties } from 'react';
import { ART_HEIGHT, ART_WIDTH, artStyle, drawArt, type Shape } from './art';

interface Props {
  id: string;
  icon?: string | null;
  style?: CSSProperties;
  // play the left-to-right reveal (the featured card)
  draw?: boolean;
  className?: string;
}

// Path data of one shape; shapes of the same class are drawn as one path so
// a card holds a handful of elements rather than hundreds.
function pathOf(s: Shape): string {
  switch (s.kind) {
    case 'line':
      return `M${s.x1} ${s.y1}L${s.x2} ${s.y2}`;
    case 'path':
      return s.d;
    case 'poly':
      return 'M' + s.points.map((p) => p.join(' ')).join('L') + (s.closed ? 'Z' : '');
    case 'rect': {
      const { x, y, w, h, rx } = s;
      return (
        `M${x + rx} ${y}H${x + w - rx}A${rx} ${rx} 0 0 1 ${x + w} ${y + rx}V${y + h - rx}` +
        `A${rx} ${rx} 0 0 1 ${x + w - rx} ${y + h}H${x + rx}A${rx} ${rx} 0 0 1 ${x} ${y + h - rx}` +
        `V${y + rx}A${rx} ${rx} 0 0 1 ${x + rx} ${y}Z`
      );
    }
    case 'dot':
      return `M${s.x} ${s.y}h${s.size}v${s.size}h${-s.size}Z`;
  }
}

function groupOf(s: Shape): string {
  if (s.kind === 'dot') return 'dot';
  return s.kind === 'path' && s.stitch ? `${s.cls} stitch` : s.cls;
}

export function artPaths(shapes: Shape[]): { cls: string; d: string }[] {
  const groups = new Map<string, string[]>();
  for (const s of shapes) {
    const key = groupOf(s);
    const list = groups.get(key) ?? [];
    list.push(pathOf(s));
    groups.set(key, list);
  }
  return [...groups].map(([cls, parts]) => ({ cls, d: parts.join('') }));
}

// The drawing covers its box (centred, cropped); strokes keep their width
// whatever the scale.
function ToolArtView({ id, icon, style, draw, className }: Props) {
  const kind = artStyle(icon);
  const paths = useMemo(() => artPaths(drawArt(id, kind)), [id, kind]);
  return (
    <svg
      className={`tool-art${draw ? ' draw' : ''}${className ? ` ${className}` : ''}`}
      data-art={kind}
      viewBox={`0 0 ${ART_WIDTH} ${ART_HEIGHT}`}
      preserveAspectRatio="xMidYMid slice"
      aria-hidden="true"
      focusable="false"
      style={style}
    >
      {paths.map((p) => (
        <path key={p.cls} className={p.cls} d={p.d} />
      ))}
    </svg>
  );
}

export const ToolArt = memo(ToolArtView);
