// The designer's and the remote jobs' rows in the hosted service: drives as labels print them,
// label jobs, templates and the profile. Reads are scoped by the active context.
import { hosted, unwrap } from "../hosted";
import type { LabelDriveRecord } from "./designer";

export type LabelContext = "personal" | { teamId: string };

const DRIVE_COLUMNS =
  "id, drive_crag_id, label, brand, model, capacity_gb, status, recovery_contact_name, recovery_contact_value, " +
  "recovery_contact_email, recovery_contact_phone, my_serial, manufacturer_serial, projects(name), " +
  "contacts!hard_drives_owner_contact_id_fkey(name, company)";

type Related = { name?: string | null; company?: string | null } | null;

function toRecord(row: Record<string, unknown>): LabelDriveRecord {
  const one = (v: unknown): Related => (Array.isArray(v) ? (v[0] ?? null) : (v as Related));
  const project = one(row.projects);
  const owner = one(row.contacts);
  const ownerName = (owner?.company ?? "").trim() || (owner?.name ?? "").trim() || null;
  const { projects: _p, contacts: _c, ...rest } = row;
  return {
    ...(rest as unknown as LabelDriveRecord),
    project_name: project?.name ?? null,
    owner_name: ownerName,
    recovery_contact_address: null,
  };
}

function scoped<Q extends { eq(c: string, v: unknown): Q; is(c: string, v: null): Q }>(
  q: Q,
  userCol: string,
  userId: string,
  ctx: LabelContext,
): Q {
  return ctx === "personal" ? q.eq(userCol, userId).is("team_id", null) : q.eq("team_id", ctx.teamId);
}

export async function fetchLabelDrives(userId: string, ctx: LabelContext): Promise<LabelDriveRecord[]> {
  const q = hosted().from("hard_drives").select(DRIVE_COLUMNS).is("deleted_at", null).order("created_at", { ascending: false });
  const rows = unwrap(await scoped(q, "customer_id", userId, ctx)) as unknown as Record<string, unknown>[];
  return rows.map(toRecord);
}

/** One drive by id, when it is visible to the signed-in account and not deleted. */
export async function fetchLabelDrive(id: string): Promise<LabelDriveRecord | null> {
  const { data, error } = await hosted().from("hard_drives").select(DRIVE_COLUMNS).eq("id", id).is("deleted_at", null).maybeSingle();
  if (error) throw error;
  return data ? toRecord(data as unknown as Record<string, unknown>) : null;
}

export async function fetchLabelJobs(userId: string, ctx: LabelContext): Promise<Record<string, unknown>[]> {
  const q = hosted().from("label_jobs").select("*").order("created_at", { ascending: false }).limit(50);
  return unwrap(await scoped(q, "owner_id", userId, ctx)) as Record<string, unknown>[];
}

export async function fetchLabelTemplates(userId: string, ctx: LabelContext): Promise<Record<string, unknown>[]> {
  const q = hosted().from("label_templates").select("*").order("created_at", { ascending: false });
  return unwrap(await scoped(q, "owner_id", userId, ctx)) as Record<string, unknown>[];
}

/** The team's logo address from its settings; null on any error. */
export async function fetchTeamLogoUrl(teamId: string): Promise<string | null> {
  try {
    const { data, error } = await hosted().from("team_settings").select("logo_url").eq("team_id", teamId).maybeSingle();
    if (error) return null;
    return ((data as { logo_url?: string | null } | null)?.logo_url ?? "").trim() || null;
  } catch {
    return null;
  }
}

export async function insertLabelJob(row: Record<string, unknown>): Promise<Record<string, unknown>> {
  return unwrap(await hosted().from("label_jobs").insert(row).select("*").single()) as Record<string, unknown>;
}

export async function insertLabelTemplate(row: Record<string, unknown>): Promise<Record<string, unknown>> {
  return unwrap(await hosted().from("label_templates").insert(row).select("*").single()) as Record<string, unknown>;
}

export async function deleteLabelJob(id: string): Promise<void> {
  const { error } = await hosted().from("label_jobs").delete().eq("id", id);
  if (error) throw error;
}

export interface LabelProfile {
  full_name: string | null;
  company: string | null;
  logo_url: string | null;
  phone: string | null;
  address_line1: string | null;
  address_line2: string | null;
  city: string | null;
  state: string | null;
  zip: string | null;
}

export async function fetchLabelProfile(userId: string): Promise<LabelProfile> {
  const { data, error } = await hosted().from("profiles").select("*").eq("id", userId).maybeSingle();
  if (error) throw error;
  const empty: LabelProfile = {
    full_name: null,
    company: null,
    logo_url: null,
    phone: null,
    address_line1: null,
    address_line2: null,
    city: null,
    state: null,
    zip: null,
  };
  const row = (data ?? {}) as Record<string, unknown>;
  const text = (k: keyof LabelProfile) => (typeof row[k] === "string" ? (row[k] as string) : null);
  return Object.fromEntries(Object.keys(empty).map((k) => [k, text(k as keyof LabelProfile)])) as unknown as LabelProfile;
}
