// Password share links of a drive's snapshots on the hosted service: create, list, delete, count
// the active ones of a snapshot, and their addresses on the share site.
import { hosted, unwrap } from "../hosted";

export interface ShareRow {
  id: string;
  token: string;
  drive_scan_id: string;
  label: string | null;
  expires_at: string | null;
  revoked_at: string | null;
  view_count: number;
  last_viewed_at: string | null;
  created_at: string;
}

export type ShareState = "active" | "expired" | "revoked";

const SHARE_COLUMNS = "id,token,drive_scan_id,label,expires_at,revoked_at,view_count,last_viewed_at,created_at";
const DAY_MS = 86_400_000;

/** The expiry choices of a new link, in order; the first is the default. */
export const EXPIRY_CHOICES = [
  { label: "7 days", days: 7 },
  { label: "30 days", days: 30 },
  { label: "Never", days: null },
] as const;

/** The minimum length of a link's password. */
export const SHARE_PASSWORD_MIN = 4;

export function expiryIso(days: number | null, now = Date.now()): string | null {
  return days === null ? null : new Date(now + days * DAY_MS).toISOString();
}

export function shareState(row: Pick<ShareRow, "expires_at" | "revoked_at">, now = Date.now()): ShareState {
  if (row.revoked_at) return "revoked";
  if (row.expires_at && Date.parse(row.expires_at) <= now) return "expired";
  return "active";
}

/** The public site that shows shared snapshots (a build setting; the web app by default). */
export function shareSiteUrl(): string {
  const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};
  return (env.VITE_FC_SHARE_SITE_URL || env.VITE_FC_WEB_APP_URL || "https://fennelcrag.com").replace(/\/+$/, "");
}

export function shareLink(token: string): string {
  return `${shareSiteUrl()}/s/${encodeURIComponent(token)}`;
}

/** Creates a link of a snapshot; answers its token. */
export async function createSnapshotShare(scanId: string, password: string, expiresAt: string | null): Promise<string> {
  const token = unwrap(
    await hosted().rpc("create_snapshot_share", { p_drive_scan_id: scanId, p_password: password, p_expires_at: expiresAt }),
  );
  if (typeof token !== "string" || token === "") throw new Error("The share link could not be created.");
  return token;
}

/** The drive's links, newest first. */
export async function listSnapshotShares(driveId: string): Promise<ShareRow[]> {
  return unwrap(
    await hosted().from("snapshot_shares").select(SHARE_COLUMNS).eq("drive_id", driveId).order("created_at", { ascending: false }),
  ) as unknown as ShareRow[];
}

export async function deleteSnapshotShare(shareId: string): Promise<void> {
  unwrap(await hosted().rpc("delete_snapshot_share", { p_share_id: shareId }));
}

/** Links of a snapshot that are not revoked and do not expire or expire in the future. */
export async function countActiveSharesForScan(scanId: string, now = Date.now()): Promise<number> {
  const rows = unwrap(
    await hosted().from("snapshot_shares").select("id,expires_at,revoked_at").eq("drive_scan_id", scanId),
  ) as unknown as Pick<ShareRow, "expires_at" | "revoked_at">[];
  return rows.filter((r) => shareState(r, now) === "active").length;
}

/** The query-cache keys of a drive's latest synced snapshot id and its share list. */
export const latestScanIdKey = (driveId: string) => ["latestScanId", driveId] as const;
export const snapshotSharesKey = (driveId: string) => ["snapshotShares", driveId] as const;
