import { describe, expect, it } from "vitest";
import { exactEmailPattern, respondErrorText, type PagePeer } from "../../shared/connections";
import type { LocationRecord } from "../../shared/custody/locations";
import type { TeamMember } from "../../shared/custody/teams";
import { transferOffered } from "../ownership/service";
import { connectionName, emptyText, headingBefore, locationSub, visibleRows, type PageState } from "./list";

const peer = (id: string, p: Partial<PagePeer["peerProfile"]> = {}, peerTeamId: string | null = null): PagePeer => ({
  id,
  peerId: `u-${id}`,
  peerTeamId,
  peerProfile: {
    full_name: null,
    email: null,
    avatar_url: null,
    company: null,
    team_name: null,
    team_avatar_url: null,
    is_deleted: false,
    is_closed: false,
    ...p,
  },
});
const member: TeamMember = {
  id: "m1",
  userId: "u-m1",
  role: "owner",
  fullName: "Olive Owner",
  email: "olive@x.test",
  avatarUrl: null,
  drives: [],
};
const location = (id: string, name: string, type: string | null = null) => ({ id, name, type }) as LocationRecord;

const state: PageState = {
  connections: [
    peer("c1", { full_name: "Pat Peer", email: "pat@x.test", company: "Peer Co" }),
    peer("c2", { email: "team@x.test", team_name: "Studio B" }, "t2"),
  ],
  incoming: [],
  pending: [{ id: "i1", email: "invited@x.test", source: "invite" }],
  contacts: [
    { id: "k1", name: "Casey", company: null, email: "casey@x.test", linked_user_id: null },
    { id: "k2", name: "No Mail", company: null, email: null, linked_user_id: null },
    { id: "k3", name: "Pat again", company: null, email: "PAT@x.test", linked_user_id: null },
    { id: "k4", name: "Invited", company: null, email: "Invited@x.test", linked_user_id: null },
  ],
  contactDrives: {},
  members: [member],
  locations: [location("l1", "Edit bay", "office")],
  locatedDrives: [
    { id: "d1", location_id: "l1", label: "A", drive_crag_id: null },
    { id: "d2", location_id: "l1", label: "B", drive_crag_id: null },
  ],
  loansByPeer: {},
  lentDriveIds: ["d2"],
};
const keys = (team: boolean, chip: Parameters<typeof visibleRows>[2], search = "") =>
  visibleRows(state, team, chip, search).map((r) => r.key);

describe("the Connections page's list", () => {
  it.each([
    [
      "everything in its order; contacts without mail or known by a connection or invite are left out",
      true,
      "all",
      "",
      ["m:m1", "c:c1", "c:c2", "k:k1", "i:i1", "l:l1"],
    ],
    ["members are the team context's only", false, "all", "", ["c:c1", "c:c2", "k:k1", "i:i1", "l:l1"]],
    ["the people chip", false, "people", "", ["c:c1", "c:c2", "k:k1", "i:i1"]],
    ["the members chip", true, "members", "", ["m:m1"]],
    ["a search matches a team peer by its team name", false, "all", "studio", ["c:c2"]],
    ["a search matches a connection's company", false, "all", "peer co", ["c:c1"]],
    ["a search matches a location by name", true, "locations", "BAY", ["l:l1"]],
  ] as const)("%s", (_what, team, chip, search, want) => {
    expect(keys(team, chip, search)).toEqual(want);
  });

  it("heads each group once and names rows", () => {
    const rows = visibleRows(state, true, "all", "");
    expect(rows.map((_, i) => headingBefore(rows, i))).toEqual(["Team members", "Connections", null, null, null, "Locations"]);
    expect(connectionName(state.connections[1])).toBe("Studio B");
    expect(connectionName(peer("x"))).toBe("Unknown");
    expect(locationSub(state, state.locations[0])).toBe("Office · 1 drive");
    expect(emptyText("  zed ")).toBe("Nothing matches “zed”.");
  });
});

describe("connection answers and matching", () => {
  it.each([
    ["already_answered", "That request was already answered"],
    ["not_found", "That request is no longer there"],
    ["not_a_member", "You're not a member of that team"],
    ["not_authenticated", "Sign in again to answer this"],
    ["boom", "Could not answer that request"],
  ])("%s", (code, text) => expect(respondErrorText(code)).toBe(text));

  it("escapes the pattern characters of an address", () => {
    expect(exactEmailPattern("a_b%c\\d@x.test")).toBe("a\\_b\\%c\\\\d@x.test");
  });
});

describe("the Transfer ownership entry", () => {
  const custody = (custodyType: string) =>
    ({ custodyType, custodianName: null, possessorLabel: null, since: null, custodianUserId: null, custodianContactId: null }) as never;
  it.each([
    ["at home with its owner", { status: "local" }, null, true, true],
    ["checked out by its owner", { status: null }, custody("owner_checkout"), true, true],
    ["lent to a connection", { status: "local" }, custody("connection_loan"), true, false],
    ["with a contact", { status: "local" }, custody("contact_loan"), true, false],
    ["with a team member", { status: "local" }, custody("team_member"), true, false],
    ["not the user's to give", { status: "local" }, null, false, false],
    ["a record that is not local", { status: "archived" }, null, true, false],
    ["borrowed", { status: "local", borrowed: true as const }, null, true, false],
  ])("%s", (_what, record, c, owner, want) => {
    expect(transferOffered(record as never, c, owner)).toBe(want);
  });
});
