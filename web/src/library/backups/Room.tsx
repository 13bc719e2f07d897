// The room bar of a copy (what is on the destination already, what the copy adds and what does
// not fit) with its line, and the read of the destination's free space it is drawn from.
import { useQuery } from "@tanstack/react-query";
import { invoke } from "../../shared/shell/ipc";
import { freeSpaceFailure, roomBar, roomLine } from "../../shared/backupcompare";

export interface RoomBarViewProps {
  total: number;
  free: number;
  add: number;
  alreadyOn: number;
}

export function RoomBarView({ total, free, add, alreadyOn }: RoomBarViewProps) {
  const bar = roomBar(total, free, add, alreadyOn);
  const line = roomLine(bar);
  const seg = (cls: string, pct: number) =>
    pct > 0 ? <span className={`lib-room-${cls}`} data-seg={cls} style={{ width: `${pct}%` }} /> : null;
  return (
    <div className="lib-room" data-testid="backup-room">
      <div className="lib-room-bar" aria-hidden="true">
        <span className="lib-room-drive" style={{ width: `${bar.drivePct}%` }}>
          {seg("backed", bar.backedPct)}
          {seg("other", bar.otherPct)}
          {seg("add", bar.addPct)}
        </span>
        {seg("over", bar.overPct)}
      </div>
      <p className="lib-hint" data-testid="backup-room-line">
        {line.join(" · ")}
      </p>
    </div>
  );
}

interface DestSpace {
  fs_type: string;
  free: number;
  total: number;
}

/**
 * The room bar of a copy to the drive mounted at `mount`, from a fresh read of its free space:
 * "Reading…" while it reads, and the failure's sentence (the copy stays possible) when it fails.
 */
export function DestRoomBar({
  mount,
  name,
  add,
  alreadyOn,
  readKey = 0,
}: {
  mount: string;
  name: string;
  add: number;
  alreadyOn: number;
  readKey?: number;
}) {
  const space = useQuery({
    queryKey: ["backupDestSpace", mount, readKey],
    queryFn: () => invoke<DestSpace>("backup_dest_space", { path: mount }),
    retry: false,
    staleTime: 0,
    // A re-read after a comparison keeps the bar it had until the new figures come.
    placeholderData: (previous) => previous,
  });
  if (space.isPending)
    return (
      <p className="lib-hint" data-testid="backup-room-line">
        Reading the drive’s free space…
      </p>
    );
  const s = space.data;
  if (space.isError || !s || !Number.isFinite(s.total) || !Number.isFinite(s.free)) {
    return (
      <p className="lib-hint" data-testid="backup-room-line" role="status">
        {freeSpaceFailure(name)}
      </p>
    );
  }
  return <RoomBarView total={s.total} free={s.free} add={add} alreadyOn={alreadyOn} />;
}
