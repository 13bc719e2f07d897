// "When should this run?": now (or next, behind the running task), tonight's idle run, or not at
// all. The Reports tab's verify and its MHL lists ask it before a long read of the drive.
import { Button, Dialog } from "../../../shared/ui";
import { WHEN_NOTE } from "./texts";

export interface WhenChoice {
  label?: string;
  title?: string;
  disabled?: boolean;
  run: () => void;
}

export function WhenDialog({ now, tonight, onCancel }: { now: WhenChoice; tonight: WhenChoice; onCancel: () => void }) {
  return (
    <Dialog
      open
      onOpenChange={(o) => !o && onCancel()}
      title="When should this run?"
      description={WHEN_NOTE}
      footer={
        <>
          <Button onClick={onCancel}>Cancel</Button>
          <Button title={tonight.title} disabled={tonight.disabled} onClick={tonight.run}>
            Tonight
          </Button>
          <Button variant="primary" title={now.title} disabled={now.disabled} onClick={now.run}>
            {now.label ?? "Now"}
          </Button>
        </>
      }
    />
  );
}
