// Finding the drive a scanned code names (module `driveScanLookup`): by short id, else by
// custom or manufacturer serial, among the user's own drives and the active team's. Failed
// queries count as no match. The stored drive rows carry no project name; entries take none.
import type { SupabaseClient } from "@supabase/supabase-js";
import { shortIdOfCode } from "./codes";

export interface ScannedDrive {
  id: string;
  drive_crag_id: string | null;
  label: string | null;
  customer_id: string | null;
  team_id: string | null;
  my_serial: string | null;
  manufacturer_serial: string | null;
}

export type ScanMatch = { kind: "none" } | { kind: "match"; drive: ScannedDrive } | { kind: "ambiguous"; drives: ScannedDrive[] };

const COLUMNS = "id, drive_crag_id, label, customer_id, team_id, my_serial, manufacturer_serial";

/** What matched a code on a drive of the chooser. */
export function matchedBy(d: ScannedDrive, code: string): string {
  const c = code.trim();
  if (d.my_serial === c) return "Custom ID";
  if (d.manufacturer_serial === c) return "Mfr serial";
  return "Serial";
}

export function driveScanLookup(db: SupabaseClient, ctx: { userId: string; teamId: string | null }) {
  async function rowsWhere(column: string, value: string): Promise<ScannedDrive[] | null> {
    const ask = async (owner: { customer: string } | { team: string }): Promise<ScannedDrive[] | null> => {
      try {
        let q = db.from("hard_drives").select(COLUMNS).eq(column, value).is("deleted_at", null);
        q = "customer" in owner ? q.eq("customer_id", owner.customer) : q.is("customer_id", null).eq("team_id", owner.team);
        const { data, error } = await q;
        return error ? null : ((data ?? []) as unknown as ScannedDrive[]);
      } catch {
        return null;
      }
    };
    const parts = await Promise.all([ask({ customer: ctx.userId }), ...(ctx.teamId ? [ask({ team: ctx.teamId })] : [])]);
    if (parts.every((p) => p === null)) return null;
    return merge(parts.flatMap((p) => p ?? []));
  }
  return {
    async resolve(code: string): Promise<ScanMatch> {
      const id = shortIdOfCode(code);
      if (id !== null) {
        const rows = await rowsWhere("drive_crag_id", id);
        return rows && rows.length > 0 ? { kind: "match", drive: rows[0] } : { kind: "none" };
      }
      const text = code.trim();
      if (text.length < 3) return { kind: "none" };
      const [mine, mfr] = await Promise.all([rowsWhere("my_serial", text), rowsWhere("manufacturer_serial", text)]);
      const all = merge([...(mine ?? []), ...(mfr ?? [])]);
      if (all.length === 0) return { kind: "none" };
      return all.length === 1 ? { kind: "match", drive: all[0] } : { kind: "ambiguous", drives: all };
    },
  };
}

function merge(rows: ScannedDrive[]): ScannedDrive[] {
  const seen = new Map<string, ScannedDrive>();
  for (const r of rows) if (!seen.has(r.id)) seen.set(r.id, r);
  return [...seen.values()];
}

export type DriveScanLookup = ReturnType<typeof driveScanLookup>;
