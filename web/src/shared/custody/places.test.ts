// @vitest-environment happy-dom
// Teams, the active context and locations against the local stand-in.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { hosted, unwrap } from "../hosted";
import { serviceFetch, startSignedIn, stopSignedIn, type StandIn } from "../hosted/testing";
import { CONTEXT_KEY, contextLabel, fetchTeams, loadTeamMembers, readContext, recordContext } from "./teams";
import {
  createLocation,
  deleteLocationRecords,
  emptyLocationForm,
  formOf,
  loadScopedLocations,
  saveLocation,
  setDriveLocation,
  stepScale,
  uploadLocationPhoto,
  wheelScale,
  coverScale,
} from "./locations";

let s: StandIn;
let me: string;
let team: string;

beforeAll(async () => {
  ({ standIn: s, userId: me } = await startSignedIn());
  team = unwrap(await hosted().from("teams").select("id").eq("name", "Test Team").single()).id;
}, 30_000);

afterAll(() => stopSignedIn(s));

beforeEach(() => localStorage.clear());

describe("teams and the active context", () => {
  it("lists the seeded team; a stored context of a team the user is not in reads personal", async () => {
    const teams = await fetchTeams(me);
    expect(teams.map((t) => t.name)).toEqual(["Test Team"]);
    localStorage.setItem(CONTEXT_KEY, team);
    expect(readContext(teams)).toBe(team);
    expect(contextLabel(team, teams)).toBe("Test Team");
    localStorage.setItem(CONTEXT_KEY, "0b0e2d7c-1111-4222-8333-944445555666");
    expect(readContext(teams)).toBe("personal");
    expect(readContext([])).toBe("personal");
    expect(contextLabel("personal", teams)).toBe("Personal");
  });

  it("a borrowed drive belongs to the borrowing team's context", () => {
    expect(recordContext({ team_id: "lender", borrowed: true, borrowed_team_id: "mine" })).toBe("mine");
    expect(recordContext({ team_id: null, borrowed: true, borrowed_team_id: null })).toBe("personal");
    expect(recordContext({ team_id: "t" })).toBe("t");
  });

  it("names the creator Owner whatever the role row; the owner's check-outs count under the owner", async () => {
    await serviceFetch(s, "PATCH", `/rest/v1/team_members?team_id=eq.${team}&member_user_id=eq.${me}`, { role: "member" });
    const d = unwrap(
      await hosted().from("hard_drives").insert({ label: "TEAMOUT", team_id: team, customer_id: null }).select("id").single(),
    ).id;
    unwrap(await hosted().rpc("commit_checkout", { p_drive_ids: [d], p_actor_id: me, p_actor_team_id: team }));
    const [owner] = await loadTeamMembers(team);
    expect(owner).toMatchObject({ userId: me, role: "owner", fullName: "Test User" });
    expect(owner.drives.map((x) => x.label)).toEqual(["TEAMOUT"]);
    expect(await loadTeamMembers(null)).toEqual([]);
  });
});

describe("locations", () => {
  it("stores trimmed fields with US for an empty country, keeps an untouched picture, lists only the context's own", async () => {
    const form = { ...emptyLocationForm(), name: "  Edit Bay  ", city: " Oslo ", country: "" };
    const made = await createLocation(form, me, null);
    expect(made).toMatchObject({ name: "Edit Bay", city: "Oslo", country: "US", type: "custom", team_id: null, user_id: me });
    const photo = await uploadLocationPhoto(me, new Blob([new Uint8Array([0xff, 0xd8, 0xff])], { type: "image/jpeg" }), 1700000000000);
    expect(photo).toMatch(new RegExp(`/assets/location-photos/${me}/1700000000000\\.jpg\\?t=1700000000000$`));
    expect((await fetch(photo)).status).toBe(200);
    await saveLocation(made.id, { ...formOf(made), profile_photo_url: photo });
    const reread = (await loadScopedLocations({ userId: me })).find((l) => l.id === made.id)!;
    await saveLocation(made.id, { ...formOf(reread), notes: "second save" });
    const kept = (await loadScopedLocations({ userId: me })).find((l) => l.id === made.id)!;
    expect(kept.profile_photo_url).toBe(photo);
    expect(kept.notes).toBe("second save");
    await createLocation({ ...emptyLocationForm(), name: "Team Vault" }, me, team);
    expect((await loadScopedLocations({ userId: me })).map((l) => l.name)).not.toContain("Team Vault");
    expect((await loadScopedLocations({ teamId: team })).map((l) => l.name)).toEqual(["Team Vault"]);
    await expect(createLocation({ ...emptyLocationForm(), name: "   " }, me, null)).rejects.toThrow("Give the location a name.");
  });

  it("setting a location writes one history row, clearing writes none; deleting one with two drives leaves both without", async () => {
    const loc = await createLocation({ ...emptyLocationForm(), name: "Shelf" }, me, null);
    const [a, b] = unwrap(
      await hosted()
        .from("hard_drives")
        .insert([{ label: "LOC-A" }, { label: "LOC-B" }])
        .select("id"),
    ) as { id: string }[];
    await setDriveLocation(a.id, { id: loc.id, name: loc.name });
    await setDriveLocation(b.id, { id: loc.id, name: loc.name });
    await setDriveLocation(b.id, null);
    await setDriveLocation(b.id, { id: loc.id, name: loc.name });
    await new Promise((r) => setTimeout(r, 300)); // history rows are written without waiting
    const history = unwrap(await hosted().from("location_history").select("drive_id,location_name_snapshot").in("drive_id", [a.id, b.id]));
    expect(history.filter((h: { drive_id: string }) => h.drive_id === a.id)).toEqual([{ drive_id: a.id, location_name_snapshot: "Shelf" }]);
    expect(history.filter((h: { drive_id: string }) => h.drive_id === b.id).length).toBe(2);
    await deleteLocationRecords(loc.id);
    const after = unwrap(await hosted().from("hard_drives").select("location_id").in("id", [a.id, b.id]));
    expect(after).toEqual([{ location_id: null }, { location_id: null }]);
    await expect(deleteLocationRecords(loc.id)).rejects.toThrow("You may not have permission to delete that location.");
  });

  it("keeps the crop scale within 0.2 to 3 with its rounding", () => {
    expect(coverScale(480, 240)).toBe(1);
    expect(wheelScale(1, 100)).toBe(0.8);
    expect(wheelScale(0.25, 500)).toBe(0.2);
    expect(stepScale(2.95, 1)).toBe(3);
    expect(stepScale(1.05, -1)).toBe(0.95);
  });
});
