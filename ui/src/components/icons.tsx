import {
  Boxes,
  Car,
  Clapperboard,
  CodeXml,
  Gauge,
  Hammer,
  Image,
  Layers,
  Map as MapIcon,
  Music,
  Package,
  Palette,
  Shirt,
  Terminal,
  Video,
  Wrench,
  type LucideIcon,
} from 'lucide-react';

const TOOL_ICONS = new Map<string, LucideIcon>([
  ['boxes', Boxes],
  ['car', Car],
  ['clapperboard', Clapperboard],
  ['code', CodeXml],
  ['gauge', Gauge],
  ['hammer', Hammer],
  ['image', Image],
  ['layers', Layers],
  ['map', MapIcon],
  ['music', Music],
  ['package', Package],
  ['palette', Palette],
  ['shirt', Shirt],
  ['terminal', Terminal],
  ['video', Video],
  ['wrench', Wrench],
]);

// A catalog entry's icon key, compared in lower case; unknown keys get Package.
export function toolIcon(key: string | null | undefined): LucideIcon {
  return TOOL_ICONS.get(String(key ?? '').toLowerCase()) ?? Package;
}

export function ToolIcon({ icon, large }: { icon?: string | null; large?: boolean }) {
  const Glyph = toolIcon(icon);
  return (
    <span className={large ? 'tool-icon large' : 'tool-icon'} data-icon={Glyph.displayName}>
      <Glyph size={large ? 28 : 21} strokeWidth={2} aria-hidden="true" />
    </span>
  );
}
