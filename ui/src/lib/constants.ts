// Fixed values of the page.

export const name = 'Gearloft';
export const mark = name.charAt(0).toUpperCase();
export const tagline = 'Every tool, one place';
export const dataDirName = 'Gearloft';

// The update channel's base address, a build setting (the launcher's build
// passes it in); shown in Settings > About. The access key never reaches the page.
export const channelUrl: string = import.meta.env.VITE_GEARLOFT_CHANNEL_URL ?? '';

// Main window size after boot, in logical pixels.
export const app = { width: 1120, height: 760, minWidth: 900, minHeight: 620 } as const;

export const BOOT_MIN_MS = 1500;
export const LEAVE_PAUSE_MS = 60;
export const BOOT_UPDATE_TIMEOUT_MS = 5000;
export const TOAST_LIFE_MS = 5200;
export const QUIET_CHECK_INTERVAL_MS = 15 * 60 * 1000;

// While the channel cannot be reached, the page looks again after this long,
// doubling the pause each time up to the longest.
export const CHANNEL_LOOK_FIRST_MS = 5000;
export const CHANNEL_LOOK_LONGEST_MS = 60000;
// How long a tool asked to stop may take to end, and how often the page looks.
export const STOP_WAIT_MS = 10000;
export const STOP_POLL_MS = 250;
