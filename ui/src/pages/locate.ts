import { bridge } from '../bridge';
import type { DerivedTool, ToastInput } from '../state/types';

// Asks the user for the tool's program file; a file with another name is
// refused with a toast and nothing is adopted.
export async function locateTool(
  tool: DerivedTool,
  adopt: (tool: DerivedTool, path?: string) => Promise<void>,
  pushToast: (t: ToastInput) => number,
): Promise<void> {
  const path = await bridge().dialog.open({
    title: `Find ${tool.name}`,
    multiple: false,
    directory: false,
    filters: [{ name: 'Program', extensions: ['exe'] }],
  });
  if (!path) return;
  if (!path.toLowerCase().endsWith((tool.exe ?? '').toLowerCase()) || !tool.exe) {
    pushToast({ kind: 'err', title: 'That is not the right program', body: `Pick ${tool.exe}` });
    return;
  }
  await adopt(tool, path);
}
