// The hosted side of a spreadsheet import: the context's lists the rows are checked against,
// new locations and custom fields, and writing the rows one at a time.
import { currentSession, hosted, rpc, toHostedError, unwrap } from "../../shared/hosted";
import { errorText } from "../../shared/shell";
import { ownerFields, type ImportContext } from "./commit";
import { likeExact, type SheetRow } from "./sheet";

export interface SheetLists {
  locations: { id: string; name: string }[];
  customFields: { id: string; name: string; sort_order: number }[];
  contacts: { id: string; name: string | null; company: string | null }[];
  teamName: string | null;
  serials: string[];
  userName: string | null;
  userEmail: string | null;
}

interface Filterable {
  eq(column: string, value: unknown): Filterable;
  is(column: string, value: null): Filterable;
}

/** The query narrowed to the context: the team's rows, or the user's own rows outside teams. */
function inContext<Q>(q: Q, ctx: ImportContext, userColumn: string): Q {
  const f = q as unknown as Filterable;
  return (ctx.teamId ? f.eq("team_id", ctx.teamId) : f.eq(userColumn, ctx.userId).is("team_id", null)) as unknown as Q;
}

const rowsOrEmpty = async <T>(p: PromiseLike<{ data: unknown; error: unknown }>): Promise<T[]> => {
  try {
    return unwrap(await p) as T[];
  } catch {
    return [];
  }
};

/** The lists a sheet is checked against; a list that fails to load is empty. */
export async function loadSheetLists(ctx: ImportContext): Promise<SheetLists> {
  const session = await currentSession().catch(() => null);
  const meta = (session?.user.user_metadata ?? {}) as { full_name?: string };
  const [locations, customFields, contacts, teams, drives] = await Promise.all([
    rowsOrEmpty<{ id: string; name: string }>(inContext(hosted().from("locations").select("id,name"), ctx, "user_id")),
    rowsOrEmpty<{ id: string; name: string; sort_order: number }>(
      inContext(hosted().from("drive_custom_field_definitions").select("id,name,sort_order"), ctx, "owner_id").order("sort_order", {
        ascending: true,
      }),
    ),
    rowsOrEmpty<{ id: string; name: string | null; company: string | null }>(
      inContext(hosted().from("contacts").select("id,name,company"), ctx, "owner_id")
        .is("deleted_at", null)
        .order("name", { ascending: true }),
    ),
    ctx.teamId ? rowsOrEmpty<{ name: string }>(hosted().from("teams").select("name").eq("id", ctx.teamId)) : Promise.resolve([]),
    rowsOrEmpty<{ manufacturer_serial: string | null }>(
      inContext(hosted().from("hard_drives").select("manufacturer_serial"), ctx, "customer_id").is("deleted_at", null),
    ),
  ]);
  return {
    locations,
    customFields,
    contacts,
    teamName: teams[0]?.name ?? null,
    serials: drives.map((d) => d.manufacturer_serial ?? "").filter(Boolean),
    userName: meta.full_name?.trim() || null,
    userEmail: session?.user.email ?? null,
  };
}

/** Inserts each missing location (failures skipped); answers those made. */
export async function createLocations(names: string[], ctx: ImportContext): Promise<{ id: string; name: string }[]> {
  const made: { id: string; name: string }[] = [];
  for (const raw of names) {
    const name = raw.trim();
    const { data, error } = await hosted()
      .from("locations")
      .insert({
        name,
        type: "custom",
        country: "US",
        address_line1: "",
        address_line2: "",
        city: "",
        state: "",
        zip: "",
        team_id: ctx.teamId,
        user_id: ctx.userId,
      })
      .select("id,name")
      .single();
    if (!error && data) made.push(data as { id: string; name: string });
  }
  return made;
}

/** Adds a custom field at the end of the sort order; raises "The field couldn't be created." */
export async function createCustomField(
  name: string,
  lists: SheetLists,
  ctx: ImportContext,
): Promise<{ id: string; name: string; sort_order: number }> {
  const sort = lists.customFields.reduce((m, f) => Math.max(m, f.sort_order), -1) + 1;
  const { data, error } = await hosted()
    .from("drive_custom_field_definitions")
    .insert({ name, sort_order: sort, team_id: ctx.teamId })
    .select("id,name,sort_order")
    .single();
  if (error || !data) throw new Error("The field couldn't be created.");
  return data as { id: string; name: string; sort_order: number };
}

export interface SheetOutcome {
  written: { rowIndex: number; driveId: string; label: string }[];
  errors: string[];
}

const same = (a: string | null | undefined, b: string) => (a ?? "").toLowerCase() === b.toLowerCase();

function typeFields(r: SheetRow): Record<string, unknown> {
  if (!r.mediaKind) return {};
  if (r.mediaKind === "camera_card" && !r.cardFormat) return { media_kind: "camera_card" };
  return { media_kind: r.mediaKind, card_format: r.mediaKind === "camera_card" ? r.cardFormat : null };
}

/** Writes the rows in order; a failed row is reported and the rest go on. */
export async function writeSheetRows(
  rows: readonly SheetRow[],
  ctx: ImportContext,
  lists: SheetLists,
  defaultOwner: string | null,
  progress: (done: number, total: number) => void,
): Promise<SheetOutcome> {
  const out: SheetOutcome = { written: [], errors: [] };
  const contactOf = (name: string) => lists.contacts.find((c) => same(c.name, name) || same(c.company, name))?.id ?? null;
  const locationOf = (name: string) => (name ? (lists.locations.find((l) => same(l.name, name)) ?? null) : null);
  const actor = lists.userName || lists.userEmail || "user";
  for (let i = 0; i < rows.length; i++) {
    progress(i, rows.length);
    const r = rows[i];
    const fallback = `Drive #${r.rowIndex}`;
    try {
      const location = locationOf(r.locationName);
      if (r.isDuplicate && r.duplicateAction === "update" && r.manufacturerSerial) {
        const { data, error } = await inContext(
          hosted().from("hard_drives").select("id,label,location_id,custom_fields"),
          ctx,
          "customer_id",
        )
          .is("deleted_at", null)
          .ilike("manufacturer_serial", likeExact(r.manufacturerSerial));
        if (error) throw toHostedError(error);
        const found = (data ?? []) as {
          id: string;
          label: string | null;
          location_id: string | null;
          custom_fields: Record<string, unknown> | null;
        }[];
        if (found.length === 0) throw new Error("no drive with that serial could be found");
        if (found.length > 1) throw new Error(`${found.length} drives share that serial, so none was updated`);
        const drive = found[0];
        const changes: Record<string, unknown> = {};
        for (const [col, v] of [
          ["label", r.label],
          ["brand", r.brand],
          ["model", r.model],
          ["my_serial", r.mySerial],
          ["notes", r.notes],
        ] as const) {
          if (v) changes[col] = v;
        }
        if (r.capacityGb !== null) changes.capacity_gb = r.capacityGb;
        Object.assign(changes, typeFields(r));
        const moved = location && location.id !== drive.location_id;
        if (moved) changes.location_id = location.id;
        const owner = r.ownerName ? contactOf(r.ownerName) : null;
        if (owner) changes.owner_contact_id = owner;
        if (Object.keys(r.customFields).length > 0) changes.custom_fields = { ...(drive.custom_fields ?? {}), ...r.customFields };
        if (Object.keys(changes).length > 0) {
          const upd = await hosted().from("hard_drives").update(changes).eq("id", drive.id).select("id");
          if (upd.error) throw toHostedError(upd.error);
          if (!upd.data || (upd.data as unknown[]).length === 0) throw new Error("the drive could not be updated");
          if (moved)
            await hosted()
              .from("location_history")
              .insert({ drive_id: drive.id, location_id: location.id, location_name_snapshot: location.name });
          try {
            await rpc("log_custody_annotation", {
              p_drive_id: drive.id,
              p_event_type: "details_edited",
              p_description: `Drive details updated via spreadsheet import by ${actor}`,
              p_actor_team_id: ctx.teamId,
              p_actor_snapshot: { full_name: lists.userName, email: lists.userEmail },
              p_metadata: { source: "spreadsheet_import", updated_fields: Object.keys(changes) },
            });
          } catch (e) {
            out.errors.push(`Row ${r.rowIndex} (custody event): ${errorText(e)}`);
          }
        }
        out.written.push({ rowIndex: r.rowIndex, driveId: drive.id, label: r.label || drive.label || fallback });
        continue;
      }
      const owner = r.ownerName ? contactOf(r.ownerName) : defaultOwner;
      const { data, error } = await hosted()
        .from("hard_drives")
        .insert({
          ...ownerFields(ctx),
          ...typeFields(r),
          label: r.label || fallback,
          brand: r.brand,
          model: r.model,
          manufacturer_serial: r.manufacturerSerial,
          my_serial: r.mySerial,
          notes: r.notes,
          capacity_gb: r.capacityGb ?? 0,
          location_id: location?.id ?? null,
          owner_contact_id: owner,
          status: "local",
          drive_crag_id: "",
          custom_fields: r.customFields,
        })
        .select("id")
        .single();
      if (error) throw toHostedError(error);
      const id = (data as { id?: string } | null)?.id;
      if (!id) throw new Error("the drive was not created");
      if (location)
        await hosted().from("location_history").insert({ drive_id: id, location_id: location.id, location_name_snapshot: location.name });
      out.written.push({ rowIndex: r.rowIndex, driveId: id, label: r.label || fallback });
    } catch (e) {
      out.errors.push(`Row ${r.rowIndex}: ${errorText(e)}`);
    }
  }
  progress(rows.length, rows.length);
  return out;
}
