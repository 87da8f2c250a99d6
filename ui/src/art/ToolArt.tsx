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

function shapeNode(s: Shape, i: number) {
  switch (s.kind) {
    case 'line':
      return <line key={i} className={s.cls} x1={s.x1} y1={s.y1} x2={s.x2} y2={s.y2} />;
    case 'path':
      return <path key={i} className={s.stitch ? `${s.cls} stitch` : s.cls} d={s.d} />;
    case 'poly': {
      const pts = s.points.map((p) => p.join(',')).join(' ');
      return s.closed ? (
        <polygon key={i} className={s.cls} points={pts} />
      ) : (
        <polyline key={i} className={s.cls} points={pts} />
      );
    }
    case 'rect':
      return <rect key={i} className={s.cls} x={s.x} y={s.y} width={s.w} height={s.h} rx={s.rx} />;
    case 'dot':
      return <rect key={i} className="dot" x={s.x} y={s.y} width={s.size} height={s.size} />;
  }
}

// The drawing covers its box (centred, cropped); strokes keep their width
// whatever the scale.
function ToolArtView({ id, icon, style, draw, className }: Props) {
  const kind = artStyle(icon);
  const shapes = useMemo(() => drawArt(id, kind), [id, kind]);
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
      {shapes.map(shapeNode)}
    </svg>
  );
}

export const ToolArt = memo(ToolArtView);
