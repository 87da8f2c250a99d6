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

// What an install's failure says about the channel: false when the channel
// could not be reached or the link broke, true when it answered (with an
// error status), undefined when the failure was not about the channel.
export function channelContactOf(failure: string): boolean | undefined {
  if (failure.startsWith('Download failed: ') || failure.startsWith('Download broke: ')) return false;
  if (/^Channel returned \d+ /.test(failure)) return true;
  return undefined;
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

// A number is seconds since 1970; a text is parsed as a date. A bare
// calendar date ("2026-07-26") names that day wherever the user is, so it is
// read as local midnight rather than as UTC midnight.
function parseDate(value: number | string): Date {
  if (typeof value === 'number') return new Date(value * 1000);
  const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value.trim());
  if (day) {
    const [y, m, d] = [Number(day[1]), Number(day[2]) - 1, Number(day[3])];
    const local = new Date(y, m, d);
    // "2026-02-30" is no day at all rather than March 2nd
    return local.getMonth() === m && local.getDate() === d ? local : new Date(NaN);
  }
  return new Date(value);
}

export function formatDate(value: number | string | null | undefined): string {
  if (value === null || value === undefined || value === '') return '-';
  const date = parseDate(value);
  if (Number.isNaN(date.getTime())) return '-';
  return date.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}

// Names in a sentence: "A", "A and B", "A, B and C".
export function joinNames(names: readonly string[]): string {
  if (names.length <= 1) return names[0] ?? '';
  return names.slice(0, -1).join(', ') + ' and ' + names[names.length - 1];
}

// A download rate in the sizes formatSize uses: "1.2 MB/s", "850 KB/s".
export function formatRate(bytesPerSecond: number): string {
  return formatSize(bytesPerSecond) + '/s';
}

// Time left, as coarse as a plan needs: "6 s left", "4 min left", "1 h 20 min left".
export function formatTimeLeft(seconds: number): string {
  const s = Math.max(1, Math.ceil(seconds));
  if (s < 60) return s + ' s left';
  const minutes = Math.round(s / 60);
  if (minutes < 60) return minutes + ' min left';
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return m ? `${h} h ${m} min left` : `${h} h left`;
}
