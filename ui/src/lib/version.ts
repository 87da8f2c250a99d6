// Numeric version rule: "1.10" is newer than "1.9", "1.0" equals "1", and a
// pre-release or build suffix only adds numeric pieces ("1.0.0-beta" = 1.0.0).

export function parseVersion(text: string | null | undefined): number[] {
  if (!text) return [0];
  return text.split(/[.\-+]/).map((piece) => {
    const digits = /^\s*(\d+)/.exec(piece);
    return digits ? Number.parseInt(digits[1], 10) : 0;
  });
}

export function isNewer(a: string | null | undefined, b: string | null | undefined): boolean {
  const pa = parseVersion(a);
  const pb = parseVersion(b);
  const n = Math.max(pa.length, pb.length);
  for (let i = 0; i < n; i++) {
    const x = pa[i] ?? 0;
    const y = pb[i] ?? 0;
    if (x !== y) return x > y;
  }
  return false;
}
