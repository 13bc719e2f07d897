// The drive page's location button and its menu; the editor opens as a sheet over the drive page
// (the Connections page shows the same editor as a form).
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useRef, useState } from "react";
import { byName, loadScopedLocations, locationTypeLabel, setDriveLocation, type LocationRecord } from "../../shared/custody/locations";
import { custodyChainKey } from "../../shared/custody/chain";
import { recordContext, PERSONAL } from "../../shared/custody/teams";
import { errorText } from "../../shared/shell";
import { hosted } from "../../shared/hosted";
import type { DrivePageProps } from "../drive/slots";
import { useDismiss, useMe } from "../../shared/custody/common";
import { isLentOut, useDriveCustody } from "../../shared/custody/driveCustody";
import { Dialog } from "../../shared/ui";
import { LocationEditor } from "../../shared/custody/LocationEditor";

export const driveLocationsKey = (teamId: string | null, userId: string) => ["locations", teamId ?? `user:${userId}`] as const;

export function LocationButton({ record }: DrivePageProps) {
  const me = useMe();
  const client = useQueryClient();
  const { custody, ready } = useDriveCustody(record.id);
  const [open, setOpen] = useState(false);
  const [chosen, setChosen] = useState<{ id: string; name: string } | null | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<LocationRecord | "new" | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const ctx = recordContext(record);
  const teamId = ctx === PERSONAL ? null : ctx;
  const list = useQuery({
    queryKey: driveLocationsKey(teamId, me?.userId ?? ""),
    enabled: !!me && open,
    queryFn: async () => (await loadScopedLocations(teamId ? { teamId } : { userId: me!.userId })).sort(byName),
  });
  const names = useQuery({
    queryKey: ["locationNames", record.location_id ?? ""],
    enabled: !!record.location_id,
    queryFn: async () => {
      const { data } = await hosted().from("locations").select("id,name").eq("id", record.location_id!).maybeSingle();
      return (data as { id: string; name: string } | null) ?? null;
    },
  });
  useDismiss(open, box, () => setOpen(false));
  if (!ready || record.borrowed || isLentOut(record, custody)) return null;
  const current = chosen !== undefined ? chosen : record.location_id ? { id: record.location_id, name: names.data?.name ?? "" } : null;

  const choose = async (loc: { id: string; name: string } | null) => {
    const before = current;
    setChosen(loc);
    setOpen(false);
    setError(null);
    try {
      await setDriveLocation(record.id, loc);
      record.location_id = loc?.id ?? null;
      for (const k of [["driveRecords"], custodyChainKey(record.id), ["mhlStatus"], ["connections"], ["locationNames"]])
        void client.invalidateQueries({ queryKey: k });
    } catch (e) {
      setChosen(before);
      setError(errorText(e));
    }
  };
  return (
    <div className="cu-locbox" ref={box}>
      <button
        type="button"
        data-testid="location-button"
        title={current ? "Change where this drive lives" : "Set where this drive lives"}
        onClick={() => setOpen(!open)}
      >
        {current?.name || "Set location"}
      </button>
      {error && <span className="error">{error}</span>}
      {open && (
        <div className="cu-menu" role="menu">
          {list.isLoading ? (
            <p className="lib-empty">Loading locations</p>
          ) : (list.data ?? []).length === 0 ? (
            <p className="lib-empty">No locations in this context yet.</p>
          ) : (
            (list.data ?? []).map((l) => (
              <div key={l.id} className="cu-menu-row">
                <button type="button" role="menuitem" onClick={() => void choose({ id: l.id, name: l.name })}>
                  {l.name}
                  {locationTypeLabel(l.type) && <span className="cu-muted"> {locationTypeLabel(l.type)}</span>}
                </button>
                <button
                  type="button"
                  title={`Edit or delete ${l.name}`}
                  onClick={() => {
                    setOpen(false);
                    setEditing(l);
                  }}
                >
                  ✎
                </button>
              </div>
            ))
          )}
          {current && (
            <button type="button" role="menuitem" onClick={() => void choose(null)}>
              Clear location
            </button>
          )}
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setOpen(false);
              setEditing("new");
            }}
          >
            Add location…
          </button>
        </div>
      )}
      {editing && me && (
        <Dialog
          open
          onOpenChange={(o) => {
            if (!o) setEditing(null);
          }}
          title={editing === "new" ? "New location" : "Edit location"}
          label="Location"
          width={480}
          dismissOnOutside={false}
        >
          <LocationEditor
            location={editing === "new" ? null : editing}
            userId={me.userId}
            teamId={teamId}
            fromDrivePage
            heading={false}
            onDone={(saved, deleted) => {
              setEditing(null);
              void client.invalidateQueries({ queryKey: ["locations"] });
              if (deleted && current?.id === deleted) {
                setChosen(null);
                record.location_id = null;
              } else if (saved && current?.id === saved.id) setChosen({ id: saved.id, name: saved.name });
            }}
          />
        </Dialog>
      )}
    </div>
  );
}
