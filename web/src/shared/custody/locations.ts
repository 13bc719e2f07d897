// Locations: the places drives live, per context. Their stored form, create, save and the two
// deletes, setting a drive's location (with its history row), the located drives of a context,
// the place's picture in the public "assets" bucket, and the crop view's scale rules.
import { hosted, publicUrl, uploadObject } from "../hosted";
import { HostedError, toHostedError } from "../hosted/errors";

export interface LocationRecord {
  id: string;
  name: string;
  type: string | null;
  contact_name: string | null;
  email: string | null;
  phone: string | null;
  address_line1: string | null;
  address_line2: string | null;
  city: string | null;
  state: string | null;
  zip: string | null;
  country: string | null;
  notes: string | null;
  profile_photo_url: string | null;
  user_id: string | null;
  team_id: string | null;
  updated_at: string | null;
}

export const LOCATION_TEXT_FIELDS = [
  "name",
  "contact_name",
  "email",
  "phone",
  "address_line1",
  "address_line2",
  "city",
  "state",
  "zip",
  "country",
  "notes",
] as const;
export type LocationForm = Record<(typeof LOCATION_TEXT_FIELDS)[number], string> & { type: string; profile_photo_url: string | null };

export const emptyLocationForm = (): LocationForm => ({
  name: "",
  contact_name: "",
  email: "",
  phone: "",
  address_line1: "",
  address_line2: "",
  city: "",
  state: "",
  zip: "",
  country: "US",
  notes: "",
  type: "custom",
  profile_photo_url: null,
});

export function formOf(l: LocationRecord): LocationForm {
  const f = emptyLocationForm();
  for (const k of LOCATION_TEXT_FIELDS) f[k] = l[k] ?? "";
  f.type = l.type ?? "custom";
  f.profile_photo_url = l.profile_photo_url;
  return f;
}

/** What is written on create and save: every text trimmed (absent as ""), an empty country as "US". */
export function storedLocation(f: LocationForm): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const k of LOCATION_TEXT_FIELDS) out[k] = (f[k] ?? "").trim();
  if (out.country === "") out.country = "US";
  out.type = f.type || "custom";
  out.profile_photo_url = f.profile_photo_url || null;
  return out;
}

const TYPE_LABELS: Record<string, string> = {
  individual: "Individual",
  office: "Office",
  company: "Company",
  home: "Home",
  fennel: "Fennel storage",
};
export const locationTypeLabel = (type: string | null | undefined): string | null => (type ? (TYPE_LABELS[type] ?? null) : null);

export const locationNamesKey = ["locationNames"] as const;
export const scopedLocationsKey = (teamId: string | null, userId: string | null) =>
  ["locations", teamId ?? `user:${userId ?? ""}`] as const;

/** Every column of the context's locations: the team's, or the user's own without a team. */
export async function loadScopedLocations(scope: { teamId: string } | { userId: string }): Promise<LocationRecord[]> {
  let q = hosted().from("locations").select("*");
  q = "teamId" in scope ? q.eq("team_id", scope.teamId) : q.eq("user_id", scope.userId).is("team_id", null);
  const { data, error } = await q;
  if (error) throw toHostedError(error);
  return (data ?? []) as LocationRecord[];
}

export const byName = (a: { name: string | null }, b: { name: string | null }) => (a.name ?? "").localeCompare(b.name ?? "");

export async function createLocation(f: LocationForm, userId: string, teamId: string | null): Promise<LocationRecord> {
  if (f.name.trim() === "") throw new HostedError("Give the location a name.");
  const { data, error } = await hosted()
    .from("locations")
    .insert({ ...storedLocation(f), user_id: userId, team_id: teamId })
    .select("*")
    .single();
  if (error) throw toHostedError(error);
  return data as LocationRecord;
}

export async function saveLocation(id: string, f: LocationForm): Promise<void> {
  if (f.name.trim() === "") throw new HostedError("Give the location a name.");
  const { error } = await hosted()
    .from("locations")
    .update({ ...storedLocation(f), updated_at: new Date().toISOString() })
    .eq("id", id);
  if (error) throw toHostedError(error);
}

/** Deletes a location (the service clears its drives' reference). */
export async function deleteLocation(id: string): Promise<void> {
  const { data, error } = await hosted().from("locations").delete().eq("id", id).select("id");
  if (error) throw toHostedError(error);
  if (!data || data.length === 0) throw new HostedError("You may not have permission to delete that location.");
}

/**
 * Deletes a location, then clears the drives still pointing at it. The location goes first, so a
 * refused delete leaves every drive where it was; a failure of either step is raised.
 */
export async function deleteLocationRecords(id: string): Promise<void> {
  await deleteLocation(id);
  const { error } = await hosted().from("hard_drives").update({ location_id: null }).eq("location_id", id);
  if (error) throw toHostedError(error);
}

/** Sets or clears a drive's location; a set location also gets a history row (not awaited, failures ignored). */
export async function setDriveLocation(driveId: string, location: { id: string; name: string } | null): Promise<void> {
  const { error } = await hosted()
    .from("hard_drives")
    .update({ location_id: location?.id ?? null })
    .eq("id", driveId);
  if (error) throw toHostedError(error);
  if (location) {
    void hosted()
      .from("location_history")
      .insert({ drive_id: driveId, location_id: location.id, location_name_snapshot: location.name })
      .then(
        () => {},
        () => {},
      );
  }
}

export interface LocatedDrive {
  id: string;
  location_id: string;
  label: string | null;
  drive_crag_id: string | null;
}

/** The drives of a context that have a location. */
export async function loadLocatedDrives(scope: { teamId: string } | { userId: string }): Promise<LocatedDrive[]> {
  let q = hosted().from("hard_drives").select("id,location_id,label,drive_crag_id").not("location_id", "is", null).is("deleted_at", null);
  q = "teamId" in scope ? q.eq("team_id", scope.teamId) : q.eq("customer_id", scope.userId).is("team_id", null);
  const { data, error } = await q;
  if (error) throw toHostedError(error);
  return (data ?? []) as LocatedDrive[];
}

/** Stores a cropped JPEG as the place's picture; answers its public address with "?t=" and the time. */
export async function uploadLocationPhoto(userId: string, jpeg: Blob, now = Date.now()): Promise<string> {
  const path = `location-photos/${userId}/${now}.jpg`;
  await uploadObject("assets", path, jpeg, { contentType: "image/jpeg", upsert: true });
  return `${publicUrl("assets", path)}?t=${now}`;
}

// ---------------------------------------------------------------- crop view

export const CROP_SIZE = 240;
export const MIN_SCALE = 0.2;
export const MAX_SCALE = 3;
export const clampScale = (s: number) => Math.min(MAX_SCALE, Math.max(MIN_SCALE, s));
/** The scale at which an image just covers the circle. */
export const coverScale = (w: number, h: number) => Math.max(CROP_SIZE / w, CROP_SIZE / h);
/** The scroll wheel: 0.002 per unit, scrolling down shrinks; three decimals. */
export const wheelScale = (s: number, deltaY: number) => clampScale(Math.round((s - deltaY * 0.002) * 1000) / 1000);
/** The zoom buttons: steps of 0.1, two decimals. */
export const stepScale = (s: number, dir: 1 | -1) => clampScale(Math.round((s + dir * 0.1) * 100) / 100);
