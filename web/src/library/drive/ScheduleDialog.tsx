// The drive page's "Snapshot schedule…": the drive's own cadence (else the settings' default),
// when it was last checked, and a note when it is away; a choice writes the record at once.
import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { emit, errorText } from "../../shared/shell";
import { AgentEvent } from "../../shared/frame/events";
import { readSettings } from "../../shared/settings/store";
import { setDriveSnapshotCadence, SNAPSHOT_CADENCES } from "../../shared/drives/records";
import { Button, Dialog, Field, Select } from "../../shared/ui";
import { registerDriveMoreItem } from "../custody";
import type { DrivePageProps } from "./slots";
import { useLatestScan } from "./data";
import { scheduleLine } from "./schedule";

const known = (v: string | null | undefined) => (v && SNAPSHOT_CADENCES.some((c) => c.value === v) ? v : null);

function ScheduleDialog({ record, mount, onClose }: DrivePageProps & { onClose: () => void }) {
  const client = useQueryClient();
  const latest = useLatestScan(record.id);
  const [cadence, setCadence] = useState(() => known(record.snapshot_cadence) ?? known(readSettings().defaultCadence) ?? "off");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const choose = async (value: string) => {
    const before = cadence;
    setCadence(value);
    setError(null);
    setSaving(true);
    try {
      await setDriveSnapshotCadence(record.id, value);
      void client.invalidateQueries({ queryKey: ["driveRecords"] });
      void emit(AgentEvent.recordsChanged, {}).catch(() => {});
    } catch (e) {
      setCadence(before);
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };
  const line = scheduleLine({
    cadence,
    lastSnapshotAt: latest.data?.scanned_at,
    lastCheckAt: record.last_snapshot_check_at,
    connected: mount !== null,
    now: Date.now(),
  });
  return (
    <Dialog
      open
      onOpenChange={(o) => !o && onClose()}
      title="Snapshot schedule"
      description={record.label || record.drive_crag_id || "This drive"}
      data-testid="schedule-dialog"
      footer={
        <Button variant="primary" onClick={onClose}>
          Done
        </Button>
      }
    >
      <Field label="Snapshot this drive" error={error}>
        <Select value={cadence} disabled={saving} onChange={(e) => void choose(e.target.value)}>
          {SNAPSHOT_CADENCES.map((c) => (
            <option key={c.value} value={c.value}>
              {c.label}
            </option>
          ))}
        </Select>
      </Field>
      <p className="ui-muted" data-testid="schedule-line">
        {latest.isLoading ? "Loading…" : line}
      </p>
    </Dialog>
  );
}

function useScheduleItem(props: DrivePageProps) {
  const [open, setOpen] = useState(false);
  return {
    line: props.record.borrowed
      ? null
      : { label: "Snapshot schedule…", title: "How often this drive is snapshotted", run: () => setOpen(true) },
    view: open ? <ScheduleDialog {...props} onClose={() => setOpen(false)} /> : null,
  };
}

export function registerSnapshotSchedule(): void {
  registerDriveMoreItem("schedule", useScheduleItem);
}
