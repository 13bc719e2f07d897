// "Eject" for a mounted drive, with the reason beside it when the drive would not go.
import { useState } from "react";
import { ejectDrive } from ".";
import { Button } from "../ui";

export function EjectButton({ mount }: { mount: string }) {
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  return (
    <>
      <Button
        busy={busy}
        onClick={async () => {
          setBusy(true);
          setMessage(null);
          const r = await ejectDrive(mount);
          setBusy(false);
          if (!r.ok) setMessage(r.message);
        }}
      >
        Eject
      </Button>
      {message && (
        <span className="lib-drive-msg" role="alert">
          {message}
        </span>
      )}
    </>
  );
}
