// Formatting rules shared by the screens.

export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e !== null && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  const json = JSON.stringify(e);
  return json === undefined ? String(e) : json;
}

const MB = 1048576;

export function formatSize(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !(bytes > 0)) return '0 MB';
  const m = bytes / MB;
  if (m < 1) return Math.max(1, Math.round(bytes / 1024)) + ' KB';
  if (m < 1024) return (m < 10 ? m.toFixed(1) : String(Math.round(m))) + ' MB';
  return (m / 1024).toFixed(1) + ' GB';
}

export function percentOf(received: number | null | undefined, total: number | null | undefined): number {
  if (total === null || total === undefined || !(total > 0)) return 0;
  return Math.min(100, Math.round(((received ?? 0) / total) * 100));
}

// A number is seconds since 1970; a text is parsed as a date.
export function formatDate(value: number | string | null | undefined): string {
  if (value === null || value === undefined || value === '') return '-';
  const date = typeof value === 'number' ? new Date(value * 1000) : new Date(value);
  if (Number.isNaN(date.getTime())) return '-';
  return date.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}
