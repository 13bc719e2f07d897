// The room bar of a copy (what is on the destination already, what the copy adds and what does
// not fit) with its line, and the notes a set's span plan adds to its copy card.
import { roomBar, roomLine } from "../../shared/backups";

export interface RoomBarViewProps {
  total: number;
  free: number;
  add: number;
  alreadyOn: number;
}

export function RoomBarView({ total, free, add, alreadyOn }: RoomBarViewProps) {
  const bar = roomBar(total, free, add, alreadyOn);
  const line = roomLine(bar);
  const seg = (cls: string, pct: number) => (pct > 0 ? <span className={`lib-room-${cls}`} data-seg={cls} style={{ width: `${pct}%` }} /> : null);
  return (
    <div className="lib-room" data-testid="backup-room">
      <div className="lib-room-bar" aria-hidden="true">
        <span className="lib-room-drive" style={{ width: `${bar.drivePct}%` }}>
          {seg("backed", bar.backedPct)}{seg("other", bar.otherPct)}{seg("add", bar.addPct)}
        </span>
        {seg("over", bar.overPct)}
      </div>
      <p className="lib-hint" data-testid="backup-room-line">{line.join(" · ")}</p>
    </div>
  );
}
