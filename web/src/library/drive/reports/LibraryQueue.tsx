// The verification queue on the library's connected-drives overview.
import { matchDrive } from "../../../shared/drives";
import { VerifyQueueView } from "../../../shared/verify/QueueView";
import { useDetectedDrives, useDriveRecords } from "../../drives/data";

export function LibraryQueue() {
  const drives = useDetectedDrives();
  const records = useDriveRecords();
  const connected = new Set((drives.data ?? []).flatMap((d) => matchDrive(d, records.data ?? [])?.id ?? []));
  return <VerifyQueueView connected={connected} />;
}
