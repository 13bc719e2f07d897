// The report record's sources against the local stand-in: custody entries read in pages with
// baselines marked and backup events dropped, the issuer, placement, condition and owner, the
// backups flag; a failed custody read fails the record, other sources degrade to "not known".
process.env.TZ = "America/New_York";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { hosted, unwrap } from "../../hosted";
import { serviceFetch, startSignedIn, stopSignedIn, type StandIn } from "../../hosted/testing";
import {
  buildReportRecord,
  fetchBackupsForReport,
  fetchDriveCondition,
  fetchIssuerIdentity,
  fetchOwnedByLabel,
  fetchPlacementLabels,
  forgetBackupsFlag,
  loadReportCustody,
} from "./record";

let s: StandIn;
let me: string;

beforeAll(async () => {
  ({ standIn: s, userId: me } = await startSignedIn());
}, 30_000);

afterAll(() => stopSignedIn(s));

const newDrive = async (row: Record<string, unknown>) =>
  unwrap(await hosted().from("hard_drives").insert(row).select("id").single()).id as string;

describe("custody entries", () => {
  it("reads past one page, marks baselines, drops backup events and names the returner", async () => {
    const d = await newDrive({ label: "CUSTODY" });
    const scan = unwrap(await hosted().from("drive_scans").insert({ drive_id: d, baseline: true }).select("id").single()).id as string;
    const notes = Array.from({ length: 1000 }, (_, i) => ({
      drive_id: d,
      event_type: "note",
      description: `e${i}`,
      actor_id: me,
      actor_snapshot: { full_name: "Jo Park" },
    }));
    await serviceFetch(s, "POST", "/rest/v1/drive_custody_events", notes);
    await serviceFetch(s, "POST", "/rest/v1/drive_custody_events", [
      { drive_id: d, event_type: "scan_verified", description: "Verified", actor_id: me, metadata: { scan_id: scan } },
      {
        drive_id: d,
        event_type: "scan_verified",
        description: "From MHL",
        actor_id: me,
        metadata: { scan_id: scan, source: "mhl_import" },
      },
      { drive_id: d, event_type: "backup_linked", description: "hidden", actor_id: me },
      {
        drive_id: d,
        event_type: "connection_unloaned",
        description: "Drive returned to owner",
        actor_id: me,
        actor_snapshot: { email: "jo@example.com" },
        recipient_snapshot: { full_name: "Ana Ruiz" },
      },
    ]);
    const entries = await loadReportCustody(d);
    expect(entries).toHaveLength(1003);
    expect(entries[0]).toMatchObject({ eventType: "note", description: "e0", actorName: "Jo Park" });
    expect(entries.slice(1000).map((e) => e.description)).toEqual(["Checksum baseline recorded", "From MHL", "Returned from Ana Ruiz"]);
    expect(entries[1001].metadata).not.toHaveProperty("baseline");
  });

  it("a failed custody read fails the record; the other sources answer not known", async () => {
    const bad = "not-a-uuid";
    await expect(loadReportCustody(bad)).rejects.toThrow();
    await expect(
      buildReportRecord({
        reportId: "FC-DR-x",
        generatedAt: new Date().toISOString(),
        generatedBy: null,
        notes: null,
        drive: { id: bad },
        volume: null,
        snapshot: null,
        verificationStatus: null,
        mismatchCount: null,
        userId: me,
      }),
    ).rejects.toThrow();
    expect(await fetchPlacementLabels({ id: bad, location_id: bad, project_id: bad })).toEqual({ locationName: null, projectName: null });
    expect(await fetchDriveCondition({ id: bad })).toEqual({ condition: null });
    expect(await fetchOwnedByLabel({ id: bad, owner_contact_id: bad })).toBeNull();
  });
});

describe("drive facts", () => {
  it("issuer, placement, condition, owner", async () => {
    await serviceFetch(s, "PATCH", `/rest/v1/profiles?id=eq.${me}`, { company: "  Crag Films  ", logo_url: null });
    const loc = unwrap(await hosted().from("locations").insert({ name: " Vault B " }).select("id").single()).id as string;
    const proj = unwrap(await hosted().from("projects").insert({ name: "Day 3" }).select("id").single()).id as string;
    const contact = unwrap(await hosted().from("contacts").insert({ name: "Owner Person", company: " " }).select("id").single())
      .id as string;
    const d = await newDrive({
      label: "FACTS",
      location_id: loc,
      project_id: proj,
      owner_contact_id: contact,
      physical_condition: "Damaged",
      operational_status: "Operational",
    });
    const rec = { id: d, location_id: loc, project_id: proj, owner_contact_id: contact };
    expect(await fetchIssuerIdentity(rec, me)).toEqual({ issuer: "Crag Films", issuerLogo: null });
    expect(await fetchPlacementLabels(rec)).toEqual({ locationName: "Vault B", projectName: "Day 3" });
    expect((await fetchDriveCondition(rec)).condition).toMatchObject({ physical: "Damaged", operational: "Operational", data: null });
    expect(await fetchOwnedByLabel(rec)).toBe("Owner Person");
    expect(await fetchOwnedByLabel({ id: d })).toBeNull();
  });

  it("backups only with the flag on", async () => {
    const d = await newDrive({ label: "SRC" });
    const b = await newDrive({ label: "COPY" });
    unwrap(
      await hosted().rpc("add_drive_backup", { p_source_drive_id: d, p_backup_drive_id: b, p_source_path: null, p_backup_path: null }),
    );
    await serviceFetch(s, "DELETE", "/rest/v1/app_settings?key=eq.backups_enabled");
    await serviceFetch(s, "POST", "/rest/v1/app_settings", [{ key: "backups_enabled", value: "admin" }]);
    forgetBackupsFlag();
    expect(await fetchBackupsForReport(d)).toEqual([]);
    forgetBackupsFlag();
    expect(await fetchBackupsForReport(d, true)).toHaveLength(1);
    await serviceFetch(s, "DELETE", "/rest/v1/app_settings?key=eq.backups_enabled");
    await serviceFetch(s, "POST", "/rest/v1/app_settings", [{ key: "backups_enabled", value: true }]);
    forgetBackupsFlag();
    const links = await fetchBackupsForReport(d);
    expect(links).toHaveLength(1);
    expect(links[0]).toMatchObject({ direction: "backed_up_by", otherLabel: "COPY" });
  });
});
