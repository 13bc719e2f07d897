// The drive records against the local stand-in: personal, team and lent records of the signed-in
// user, lent ones marked borrowed with the lender's name; deleted and others' records left out.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { hosted, signInWithPassword, signOut, unwrap } from "../hosted";
import { SEED_USER, serviceFetch, startSignedIn, stopSignedIn, type StandIn } from "../hosted/testing";
import { driveScopeFilter, fetchDriveRecords } from "./records";

let s: StandIn;

// Signed in by each case: the lender is made first.
beforeAll(async () => {
  ({ standIn: s } = await startSignedIn({ user: null }));
}, 30_000);

afterAll(() => stopSignedIn(s));

describe("fetchDriveRecords", () => {
  it("reads personal, team and lent records, and names the lender", async () => {
    const lender = await serviceFetch(s, "POST", "/auth/v1/admin/users", {
      email: "lender@fennelcrag.test",
      password: "Lender-Pass-123!",
      email_confirm: true,
      user_metadata: { full_name: "Lena Lender" },
    });
    const lenderId = lender.id ?? lender.user?.id;
    const me = (await signInWithPassword(SEED_USER.email, SEED_USER.password)).user.id;
    const team = unwrap(await hosted().from("team_members").select("team_id").eq("member_user_id", me))[0].team_id;
    unwrap(
      await hosted()
        .from("hard_drives")
        .insert([{ label: "MINE" }, { label: "GONE", deleted_at: new Date().toISOString() }]),
    );
    unwrap(await hosted().from("hard_drives").insert({ label: "TEAM", team_id: team, customer_id: null }));
    const [lent] = await serviceFetch(s, "POST", "/rest/v1/hard_drives", [{ label: "LENT", customer_id: lenderId }]);
    await serviceFetch(s, "POST", "/rest/v1/hard_drives", [{ label: "NOT MINE", customer_id: lenderId }]);
    await serviceFetch(s, "POST", "/rest/v1/drive_shares", [{ drive_id: lent.id, owner_id: lenderId, recipient_id: me }]);

    // Without a connection the lender's profile is hidden: no name.
    expect((await fetchDriveRecords()).find((r) => r.label === "LENT")).toMatchObject({ borrowed: true, borrowed_from: null });
    await serviceFetch(s, "POST", "/rest/v1/connections", [{ requester_id: lenderId, recipient_id: me, status: "accepted" }]);
    const records = await fetchDriveRecords();
    const byLabel = Object.fromEntries(records.map((r) => [r.label, r]));
    expect(Object.keys(byLabel).sort()).toEqual(["LENT", "MINE", "TEAM"]);
    expect(byLabel.LENT).toMatchObject({ borrowed: true, borrowed_team_id: null, borrowed_from: "Lena Lender" });
    expect(byLabel.MINE.borrowed).toBeUndefined();
    expect(byLabel.TEAM.borrowed).toBeUndefined();
    expect(Object.keys(byLabel.MINE)).toEqual(expect.arrayContaining(["drive_crag_id", "volume_uuid", "snapshot_cadence", "art_kind"]));
  });

  it("refuses without a user, and a user id that is not a UUID", async () => {
    await signOut();
    await expect(fetchDriveRecords()).rejects.toThrow("Not signed in — cannot scope the drive list.");
    expect(() => driveScopeFilter("me; drop", [], [])).toThrow("Could not build a drive scope for this account.");
    const id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    expect(driveScopeFilter(id, ["not-a-uuid", id], [])).toBe(`and(customer_id.eq.${id},team_id.is.null),team_id.in.(${id})`);
  });
});
