// Adding people and owner contacts against the local stand-in, as a team member who is not the
// team's owner: a team's invites name the owner as inviter, a second add replaces the invite,
// removing the contact deletes the team's invite, and owner contacts refuse bad entries.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { hosted } from "../hosted";
import { SEED_USER, serviceFetch, startSignedIn, stopSignedIn, type StandIn } from "../hosted/testing";
import {
  addConnection,
  createOwnerContact,
  removeContactRecords,
  resolveConnectionContext,
  setConnectionsClient,
  type ConnectionContext,
} from ".";
import { saveShipFromAddress, shipFromAddressComplete, shipFromAddressNeeded } from "./actions";

const MEMBER = { email: "mia.member@fennelcrag.test", password: "Mia-Member-Pass-1!" };
let s: StandIn;
let me: string;
let ownerId: string;
let ctx: ConnectionContext;

beforeAll(async () => {
  let team = { id: "" };
  // The member is added to the seeded team before signing in as them.
  const started = await startSignedIn({
    page: "library",
    user: MEMBER,
    prepare: async (stand) => {
      await serviceFetch(stand, "POST", "/auth/v1/admin/users", { email: MEMBER.email, password: MEMBER.password, email_confirm: true });
      [{ id: ownerId }] = await serviceFetch(stand, "GET", `/rest/v1/profiles?email=eq.${SEED_USER.email}&select=id`);
      [{ id: me }] = await serviceFetch(stand, "GET", `/rest/v1/profiles?email=eq.${MEMBER.email}&select=id`);
      [team] = await serviceFetch(stand, "GET", "/rest/v1/teams?name=eq.Test%20Team&select=id");
      await serviceFetch(stand, "POST", "/rest/v1/team_members", {
        team_id: team.id,
        member_user_id: me,
        role: "member",
        status: "active",
      });
    },
  });
  s = started.standIn;
  setConnectionsClient(hosted());
  ctx = await resolveConnectionContext(me, team.id);
}, 30_000);

afterAll(() => stopSignedIn(s));

const invites = (email: string) =>
  serviceFetch(s, "GET", `/rest/v1/connection_invites?invitee_email=eq.${encodeURIComponent(email)}&select=id,inviter_id,team_id`);
const contacts = (email: string) =>
  serviceFetch(s, "GET", `/rest/v1/contacts?email=eq.${encodeURIComponent(email)}&select=id,team_id,deleted_at,connection_invite_id`);

describe("adding in a team context", () => {
  it("invites as the team's owner, replaces the invite on a second add, and removing the contact deletes it", async () => {
    expect(ctx.teamOwnerId).toBe(ownerId);
    const profile = { full_name: "Mia Member", email: MEMBER.email };
    await addConnection(ctx, profile, { name: "Nia New", company: "", email: "Nia.New@x.test" });
    await addConnection(ctx, profile, { name: "Nia New", company: "New Co", email: "nia.new@x.test" });
    const open = await invites("nia.new@x.test");
    expect(open).toEqual([{ id: open[0].id, inviter_id: ownerId, team_id: ctx.activeTeamId }]);
    const [c] = await contacts("nia.new@x.test");
    expect(c).toMatchObject({ team_id: ctx.activeTeamId, deleted_at: null, connection_invite_id: open[0].id });
    await expect.poll(async () => (await serviceFetch(s, "GET", "/_local/mail?email=nia.new@x.test")).length).toBe(2);

    await removeContactRecords(ctx, { id: c.id, email: "NIA.NEW@x.test" });
    expect(await invites("nia.new@x.test")).toEqual([]);
    expect((await contacts("nia.new@x.test"))[0].deleted_at).not.toBeNull();
  });

  it("refuses the user's own address in any case before anything is sent", async () => {
    await expect(
      addConnection(ctx, { full_name: null, email: MEMBER.email }, { name: "Me", company: "", email: MEMBER.email.toUpperCase() }),
    ).rejects.toThrow("You cannot add yourself.");
    expect(await invites(MEMBER.email)).toEqual([]);
  });
});

describe("createOwnerContact", () => {
  it.each([
    ["a blank name", { name: "  ", email: "x@y.test" }, "Give the contact a name."],
    ["an address without a dot after the at sign", { name: "A", email: "a@localhost" }, "That email address does not look right."],
    [
      "no address where one is required",
      { name: "A", email: "", requireEmail: true },
      "Add an email address so they can be invited to take the drive.",
    ],
    ["the user's own address", { name: "A", email: MEMBER.email }, "That is your own address. Pick yourself from the list instead."],
  ])("refuses %s", async (_what, input, message) => {
    expect(await createOwnerContact({ userId: me, teamId: ctx.activeTeamId, ...input })).toEqual({ ok: false, message });
  });

  it("links a known account and reuses the oldest contact of the context with that address", async () => {
    const first = await createOwnerContact({ userId: me, teamId: ctx.activeTeamId, name: "Owner Person", email: SEED_USER.email });
    expect(first).toMatchObject({ ok: true, linkedUserId: ownerId, reused: false });
    const again = await createOwnerContact({
      userId: me,
      teamId: ctx.activeTeamId,
      name: "Someone Else",
      email: SEED_USER.email.toUpperCase(),
    });
    expect(again).toMatchObject({ ok: true, reused: true, linkedUserId: ownerId });
    expect(again.ok && first.ok && again.contact.id === first.contact.id).toBe(true);
    // Another context does not reuse it.
    const personal = await createOwnerContact({ userId: me, teamId: null, name: "Owner Person", email: SEED_USER.email });
    expect(personal).toMatchObject({ ok: true, reused: false });
  });
});

describe("the ship-from address", () => {
  it.each([
    ["a full address", { street: "1 Main St", city: "Reno", state: "nv", zip: "89501" }, true],
    ["ZIP+4", { street: "1 Main St", city: "Reno", state: "NV", zip: "89501-1234" }, true],
    ["no street", { street: " ", city: "Reno", state: "NV", zip: "89501" }, false],
    ["no city", { street: "1 Main St", city: "", state: "NV", zip: "89501" }, false],
    ["a state of three letters", { street: "1 Main St", city: "Reno", state: "Nev", zip: "89501" }, false],
    ["a four-digit ZIP", { street: "1 Main St", city: "Reno", state: "NV", zip: "8950" }, false],
    ["a ZIP with letters", { street: "1 Main St", city: "Reno", state: "NV", zip: "8950A" }, false],
  ])("%s: complete %s", (_, a, complete) => {
    expect(shipFromAddressComplete(a)).toBe(complete);
  });

  it("is asked only while shipping is on; a member cannot set the team's, and their own is saved upper-cased in the US", async () => {
    expect(await shipFromAddressNeeded({ userId: me, teamId: null, shippingOn: false })).toBe(false);
    expect(await shipFromAddressNeeded({ userId: me, teamId: null, shippingOn: "true" })).toBe(true);
    const address = { street: " 9 Elm St ", city: "Reno", state: "nv", zip: "89501" };
    await expect(saveShipFromAddress({ userId: me, teamId: ctx.activeTeamId, address })).rejects.toThrow(
      "Only a team admin can set the team's address.",
    );
    const [team] = await serviceFetch(s, "GET", `/rest/v1/team_settings?team_id=eq.${ctx.activeTeamId}&select=address_line1`);
    expect(team?.address_line1 ?? null).toBeNull();
    await saveShipFromAddress({ userId: me, teamId: null, address });
    const [mine] = await serviceFetch(s, "GET", `/rest/v1/profiles?id=eq.${me}&select=address_line1,city,state,zip,country`);
    expect(mine).toEqual({ address_line1: "9 Elm St", city: "Reno", state: "NV", zip: "89501", country: "US" });
    expect(await shipFromAddressNeeded({ userId: me, teamId: null, shippingOn: true })).toBe(false);
  });
});
