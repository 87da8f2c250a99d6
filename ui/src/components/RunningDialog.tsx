import { Square } from 'lucide-react';
import { joinNames } from '../lib/format';
import { useLauncher } from '../state/LauncherProvider';
import { Button } from './Button';
import { Modal } from './Modal';

// Asked before an update of a tool that runs: its files cannot be replaced
// while it runs from them. Stop ends it and the update goes on; Cancel leaves
// both as they are. Update all asks once for all the tools that run.
export function RunningDialog() {
  const { stopRequest, confirmStop, dismissStop } = useLauncher();
  if (!stopRequest) return null;
  const names = stopRequest.tools.map((t) => t.name);
  const one = names.length === 1;
  const who = joinNames(names);
  const title = `${who} ${one ? 'is' : 'are'} running`;
  const all = stopRequest.action === 'update-all';
  const body = `${who} ${one ? 'has' : 'have'} to close before ${all ? 'the updates' : 'the update'} can start. Stopping ${one ? 'it' : 'them'} may lose anything unsaved in ${one ? 'it' : 'them'}.`;
  const go = `Stop ${one ? names[0] : 'them'} and ${all ? 'update all' : 'update'}`;
  return (
    <Modal
      title={title}
      body={body}
      onClose={dismissStop}
      actions={
        <>
          <Button variant="ghost" data-autofocus onClick={dismissStop}>
            Cancel
          </Button>
          <Button variant="primary" icon={Square} onClick={() => void confirmStop()}>
            {go}
          </Button>
        </>
      }
    />
  );
}
