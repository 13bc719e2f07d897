// The set-up sheet: registers a connected volume as a new drive record, or links it to an
// existing record of the current context.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { emit, errorText } from "../../shared/shell";
import { AgentEvent } from "../../shared/frame/events";
import { readKey, writeKey } from "../../shared/frame/storage";
import { readSettings } from "../../shared/settings/store";
import { currentSession } from "../../shared/hosted";
import {
  CAPACITY_PRESETS_GB,
  cardFormatName,
  formatDecimalBytes,
  otherCapacityText,
  guessCapacity,
  guessMediaKind,
  linkRecordToDrive,
  type MediaKind,
  parseCapacity,
  registerDrive,
  setupNoun,
} from "../../shared/drives";
import type { ViewProps } from "../frame/views";
import { currentContext, loadScopedLocations, useDetectedDrives, useDriveRecords } from "./data";
import { Button, Checkbox, Field, FormGrid, SegmentedControl, Select, Sheet, TextArea, TextInput } from "../../shared/ui";
import "./drives.css";

const NO_STILLS = { enabled: false, framesPerClip: 1, replace: false };
const PER_DRIVE_STILLS = { enabled: true, framesPerClip: 1, replace: false, anamorphic: "auto", hiresTier: "1080p", onlyNew: true };
const CARD_FORMATS = ["cfexpress_a", "cfexpress_b", "cfast_2", "codex_compact", "red_mini_mag", "sd"];

function contextKey(teamId: string | null, userId: string): string {
  return "fc.setupDrive.lastLocation:" + (teamId ?? "me:" + userId);
}

function rememberStills(userId: string, driveId: string, on: boolean): void {
  const key = "fc_drive_stills:" + userId;
  let list: string[] = [];
  try {
    const v = JSON.parse(readKey(key) ?? "[]");
    if (Array.isArray(v)) list = v.filter((x) => typeof x === "string");
  } catch {
    list = [];
  }
  list = list.filter((x) => x !== driveId);
  if (on) list.push(driveId);
  writeKey(key, JSON.stringify(list));
}

export function SetupSheet({ route, closeSetup }: ViewProps) {
  const client = useQueryClient();
  const drives = useDetectedDrives();
  const records = useDriveRecords();
  const teamId = currentContext();
  const session = useQuery({ queryKey: ["session-user"], queryFn: async () => (await currentSession())?.user.id ?? null });
  const locations = useQuery({ queryKey: ["locations", teamId ?? "me"], queryFn: () => loadScopedLocations(teamId) });
  const drive = (drives.data ?? []).find((d) => d.mount_point === route.mount);
  const [mode, setMode] = useState<"new" | "link">("new");
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [form, setForm] = useState<null | {
    label: string;
    brand: string;
    model: string;
    serial: string;
    mySerial: string;
    notes: string;
    kind: MediaKind;
    cardFormat: string | null;
    capacity: string;
    otherCapacity: string;
    locationId: string;
    stills: boolean;
  }>(null);
  const [search, setSearch] = useState("");
  const [suggested, setSuggested] = useState<string | null>(null);
  const askedFor = useRef<string | null>(null);

  // An imported record this drive matches opens the sheet on linking, that record first.
  useEffect(() => {
    if (!drive || !records.data || askedFor.current === drive.mount_point) return;
    askedFor.current = drive.mount_point;
    if (!records.data.some((r) => !r.volume_uuid)) return;
    void import("../../shared/imports/suggest")
      .then((m) => m.suggestImportFor(drive, records.data, m.hostedSuggestDeps(teamId)))
      .then(
        (r) => {
          if (!r) return;
          setSuggested(r.id);
          setMode("link");
        },
        (e) => console.warn("[setup] import match skipped", e),
      );
  }, [drive, records.data, teamId]);
  const offerStills = !readSettings().captureThumbnails;

  useEffect(() => {
    if (!drive || form) return;
    const kind = guessMediaKind(drive);
    const cap = guessCapacity(drive.total_bytes);
    setForm({
      label: drive.name || (drive.media_name ?? ""),
      brand: drive.vendor ?? "",
      model: drive.model ?? "",
      serial: drive.serial ?? "",
      mySerial: "",
      notes: "",
      kind: kind.kind,
      cardFormat: kind.cardFormat,
      capacity: "preset" in cap ? String(cap.preset) : "other",
      otherCapacity: "other" in cap ? otherCapacityText(drive.total_bytes) : "",
      locationId: "",
      stills: true,
    });
  }, [drive, form]);

  // Location: the last one chosen in this context when it still exists, else the only one.
  useEffect(() => {
    if (!form || form.locationId || !locations.data || !session.data) return;
    const last = readKey(contextKey(teamId, session.data));
    const pick = locations.data.find((l) => l.id === last)?.id ?? (locations.data.length === 1 ? locations.data[0].id : "");
    if (pick) setForm({ ...form, locationId: pick });
  }, [form, locations.data, session.data, teamId]);

  const linkable = useMemo(() => {
    const recs = (records.data ?? []).filter((r) => !r.borrowed && (teamId ? r.team_id === teamId : !r.team_id));
    const first = recs.filter((r) => r.id === suggested);
    const rest = recs.filter((r) => r.id !== suggested);
    return [...first, ...rest.filter((r) => !r.volume_uuid), ...rest.filter((r) => !!r.volume_uuid)];
  }, [records.data, teamId, suggested]);

  const contextName = teamId ? "Team" : "Personal";
  const frame = (title: string, body: ReactNode, footer?: ReactNode) => (
    <Sheet
      open
      onOpenChange={(o) => {
        if (!o) closeSetup();
      }}
      title={title}
      footer={footer}
      data-testid="setup-sheet"
      width={620}
    >
      {body}
    </Sheet>
  );
  if (drives.isLoading || records.isLoading) return frame("Set up drive", <p className="ui-muted">Loading…</p>);
  if (!drive) return frame("Set up drive", <p>That drive isn’t connected anymore. Plug it back in and try Set up again.</p>);

  const done = () => {
    void emit(AgentEvent.recordsChanged, {}).catch(() => {});
    void client.invalidateQueries({ queryKey: ["driveRecords"] });
    closeSetup();
  };

  const link = async (recordId: string, recordTeam: string | null) => {
    setError(null);
    try {
      await linkRecordToDrive({ id: recordId, team_id: recordTeam }, drive);
      done();
    } catch (e) {
      setError(errorText(e));
    }
  };

  const submit = async () => {
    if (!form || !session.data) return;
    const noun = setupNoun(form.kind);
    setError(null);
    if (form.label.trim() === "") return setError("Please provide a name for this " + noun + ".");
    if (!form.locationId) {
      return setError(
        (locations.data ?? []).length === 0 ? "Please create a location first." : "Please select a location for this " + noun + ".",
      );
    }
    const capacityGb = form.capacity === "other" ? parseCapacity(form.otherCapacity) : Number(form.capacity);
    if (capacityGb === null || !Number.isFinite(capacityGb)) return setError("Capacity is a size, like 4 TB or 500 GB.");
    setSaving(true);
    try {
      const location = (locations.data ?? []).find((l) => l.id === form.locationId);
      const id = await registerDrive({
        userId: session.data,
        teamId,
        kind: form.kind,
        cardFormat: form.cardFormat,
        artKind: null,
        label: form.label,
        brand: form.brand,
        model: form.model,
        serial: form.serial,
        mySerial: form.mySerial,
        notes: form.notes,
        capacityGb,
        locationId: form.locationId,
        locationName: location?.name ?? null,
        ownerContactId: null,
        drive,
      });
      writeKey(contextKey(teamId, session.data), form.locationId);
      void emit(AgentEvent.recordsChanged, {}).catch(() => {});
      if (id) {
        if (offerStills) {
          rememberStills(session.data, id, form.stills);
          void emit(AgentEvent.requestScan, { driveId: id, deep: false, thumbnails: form.stills ? PER_DRIVE_STILLS : NO_STILLS }).catch(
            () => {},
          );
        } else {
          void emit(AgentEvent.requestScan, { driveId: id, deep: false }).catch(() => {});
        }
      }
      void client.invalidateQueries({ queryKey: ["driveRecords"] });
      closeSetup();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const shown =
    linkable.length > 6 && search.trim()
      ? linkable.filter((r) => `${r.label ?? ""} ${r.drive_crag_id ?? ""}`.toLowerCase().includes(search.trim().toLowerCase()))
      : linkable;
  const set = (change: Partial<NonNullable<typeof form>>) => form && setForm({ ...form, ...change });

  const locationList = locations.data ?? [];
  const body = (
    <>
      <div className="setup-sub">
        {formatDecimalBytes(drive.total_bytes)} · Adding to {contextName}
      </div>
      <div className="setup-modes">
        <SegmentedControl
          label="How to add this drive"
          value={mode}
          onValueChange={setMode}
          options={[
            { value: "new", label: "Set up new drive" },
            { value: "link", label: "Link existing drive" },
          ]}
        />
      </div>
      {error && (
        <div className="error block" role="alert">
          {error}
        </div>
      )}
      {mode === "link" ? (
        <div className="setup-link">
          {linkable.length > 6 && (
            <TextInput
              type="search"
              aria-label="Search drives"
              placeholder="Search drives…"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
          )}
          {linkable.length === 0 ? (
            <p className="ui-muted">
              No drive records in {contextName}. Switch context from the sidebar to look elsewhere, or set this up as a new drive instead.
            </p>
          ) : shown.length === 0 ? (
            <p className="ui-muted">No drives match “{search.trim()}”.</p>
          ) : (
            <ul className="setup-link-list">
              {shown.map((r) => (
                <li key={r.id}>
                  <button type="button" className="ui-link-row" onClick={() => void link(r.id, r.team_id ?? null)}>
                    <span>{r.label || r.drive_crag_id}</span>
                    {r.id === suggested && <span className="setup-match">Matches its imported catalog</span>}
                    {r.volume_uuid && <span className="setup-linked">{r.drive_crag_id} · already linked</span>}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      ) : (
        form && (
          <form
            id="setup-form"
            className="setup-form"
            onSubmit={(e) => {
              e.preventDefault();
              void submit();
            }}
          >
            <FormGrid>
              <Field label="Name">
                <TextInput name="label" value={form.label} onChange={(e) => set({ label: e.target.value })} />
              </Field>
              <Field label="Kind">
                <Select name="kind" value={form.kind} onChange={(e) => set({ kind: e.target.value as MediaKind })}>
                  <option value="drive">Drive</option>
                  <option value="camera_card">Camera card</option>
                  <option value="lto_tape">LTO tape</option>
                </Select>
              </Field>
              {form.kind === "camera_card" && (
                <Field label="Card format">
                  <Select name="cardFormat" value={form.cardFormat ?? ""} onChange={(e) => set({ cardFormat: e.target.value || null })}>
                    <option value="">—</option>
                    {CARD_FORMATS.map((f) => (
                      <option key={f} value={f}>
                        {cardFormatName(f)}
                      </option>
                    ))}
                  </Select>
                </Field>
              )}
              <Field label="Brand">
                <TextInput name="brand" value={form.brand} onChange={(e) => set({ brand: e.target.value })} />
              </Field>
              <Field label="Model">
                <TextInput name="model" value={form.model} onChange={(e) => set({ model: e.target.value })} />
              </Field>
              <Field label="Serial">
                <TextInput name="serial" value={form.serial} onChange={(e) => set({ serial: e.target.value })} />
              </Field>
              <Field label="Capacity">
                <Select name="capacity" value={form.capacity} onChange={(e) => set({ capacity: e.target.value })}>
                  {CAPACITY_PRESETS_GB.map((p) => (
                    <option key={p} value={String(p)}>
                      {p >= 1000 ? p / 1000 + " TB" : p + " GB"}
                    </option>
                  ))}
                  <option value="other">Other</option>
                </Select>
              </Field>
              {form.capacity === "other" && (
                <Field label="Other capacity">
                  <TextInput
                    name="otherCapacity"
                    placeholder="4 TB"
                    value={form.otherCapacity}
                    onChange={(e) => set({ otherCapacity: e.target.value })}
                  />
                </Field>
              )}
              <Field label="Location">
                <Select name="location" value={form.locationId} onChange={(e) => set({ locationId: e.target.value })}>
                  <option value="">—</option>
                  {locationList.map((l) => (
                    <option key={l.id} value={l.id}>
                      {l.name}
                    </option>
                  ))}
                </Select>
              </Field>
              <Field label="Existing label ID">
                <TextInput name="mySerial" value={form.mySerial} onChange={(e) => set({ mySerial: e.target.value })} />
              </Field>
              <Field label="Notes" wide>
                <TextArea name="notes" value={form.notes} onChange={(e) => set({ notes: e.target.value })} />
              </Field>
              {offerStills && (
                <Checkbox
                  className="setup-stills ui-field-wide"
                  name="stills"
                  checked={form.stills}
                  onChange={(e) => set({ stills: e.target.checked })}
                  label="Grab a still from each clip"
                />
              )}
            </FormGrid>
          </form>
        )
      )}
    </>
  );
  const footer =
    mode === "new" && form ? (
      <>
        <Button onClick={closeSetup}>Cancel</Button>
        <Button type="submit" form="setup-form" variant="primary" busy={saving}>
          Add {setupNoun(form.kind)}
        </Button>
      </>
    ) : undefined;
  return frame(`Set up “${drive.name}”`, body, footer);
}
