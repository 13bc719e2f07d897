// The chain, check-out and check-in against the local stand-in, and the pure rules of the panel:
// order, sentences, signatures, recipient keys and local dates.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { hosted, unwrap, uploadObject } from "../hosted";
import { SEED_USER, serviceFetch, startSignedIn, stopSignedIn, type StandIn } from "../hosted/testing";
import { fetchCustodyChain, resolveSignatureUrl, sortChain, categoryOf, fetchDriveCustody, type CustodyEvent } from "./chain";
import { eventSentence } from "./sentences";
import { checkinEntry, qrScanSession, recipientParams } from "./checkout";
import { localDate, monthGrid, hasInk } from "./loans";

let s: StandIn;
let me: string;

beforeAll(async () => {
  ({ standIn: s, userId: me } = await startSignedIn());
}, 30_000);

afterAll(() => stopSignedIn(s));

async function driveWithEvents(label: string, n: number): Promise<string> {
  const d = unwrap(await hosted().from("hard_drives").insert({ label }).select("id").single()).id as string;
  for (let at = 0; at < n; at += 1000) {
    const batch = Array.from({ length: Math.min(1000, n - at) }, (_, i) => ({
      drive_id: d,
      event_type: "note",
      description: `e${at + i}`,
      actor_id: me,
    }));
    await serviceFetch(s, "POST", "/rest/v1/drive_custody_events", batch);
  }
  return d;
}

describe("fetchCustodyChain", () => {
  it.each([
    [2500, 3],
    [1000, 2],
    [0, 1],
  ])(
    "reads %i events in %i pages, each event once, newest first",
    async (n, pages) => {
      const d = await driveWithEvents(`PAGES${n}`, n);
      let reads = 0;
      const chain = await fetchCustodyChain(d, "newest", () => {
        reads++;
      });
      expect(reads).toBe(pages);
      expect(chain.length).toBe(n);
      expect(new Set(chain.map((e) => e.id)).size).toBe(n);
      for (let i = 1; i < chain.length; i++) expect(Number(chain[i - 1].event_seq)).toBeGreaterThan(Number(chain[i].event_seq));
    },
    60_000,
  );

  it("shows an event appended between two page reads exactly once", async () => {
    const d = await driveWithEvents("APPEND", 1500);
    const chain = await fetchCustodyChain(d, "oldest", async (so) => {
      if (so === 1000)
        await serviceFetch(s, "POST", "/rest/v1/drive_custody_events", [
          { drive_id: d, event_type: "note", description: "late", actor_id: me },
        ]);
    });
    expect(chain.length).toBe(1501);
    expect(chain.filter((e) => e.description === "late").length).toBe(1);
    expect(chain[chain.length - 1].description).toBe("late");
  }, 60_000);
});

describe("check-out and check-in", () => {
  const session = () => qrScanSession(hosted());

  it("counts a loan row as out even with owner custody; neither row is not out", async () => {
    const [a, b] = unwrap(
      await hosted()
        .from("hard_drives")
        .insert([{ label: "SHARED" }, { label: "REST" }])
        .select("id"),
    ) as { id: string }[];
    await serviceFetch(s, "POST", "/rest/v1/drive_shares", [{ drive_id: a.id, owner_id: me }]);
    expect(await session().isDriveOut(a.id)).toBe(true);
    expect(await session().isDriveOut(b.id)).toBe(false);
    expect((await fetchDriveCustody([a.id, b.id])).get(b.id)?.custodyType).toBe("owner");
    expect((await fetchDriveCustody([])).size).toBe(0);
  });

  it("a contact check-out makes the actor custodian; its check-in carries the contact's name and ends the loan", async () => {
    const d = unwrap(await hosted().from("hard_drives").insert({ label: "CARD7" }).select("id").single()).id as string;
    const c = unwrap(
      await hosted().from("contacts").insert({ name: "Casey Contact", email: "casey@fennelcrag.test" }).select("id").single(),
    ).id as string;
    const recipient = recipientParams(`contact:${c}`, { actorId: me, activeTeamId: null, connections: [] });
    const snap = { full_name: "Test User", email: SEED_USER.email };
    const input = {
      driveIds: [d],
      actorId: me,
      activeTeamId: null,
      actorSnapshot: snap,
      recipient,
      recipientName: "Casey Contact",
      canSnapshot: true,
      canEditDetails: false,
      teamName: null,
      dueDate: null,
      via: "QR scan",
    };
    await session().commitCheckout(input);
    await session().commitCheckout(input); // sent again after a lost answer
    const custody = (await fetchDriveCustody([d])).get(d)!;
    expect(custody).toMatchObject({
      custodyType: "contact_loan",
      custodianUserId: me,
      custodianName: "Casey Contact",
      possessorLabel: "Casey Contact",
    });
    expect(unwrap(await hosted().from("team_notifications").select("id").eq("drive_id", d))).toEqual([]);
    const facts = await session().loanFacts(d);
    expect(facts).toMatchObject({ recipientId: null, contactName: "Casey Contact", hasActiveLoan: true });
    const entry = checkinEntry(d, facts, 1234);
    expect(entry).toMatchObject({ borrower_name: "Casey Contact", recipient_id: null, scanned_at: 1234 });
    await session().commitCheckin({ entries: [entry], actorId: me, activeTeamId: null, actorSnapshot: snap, ownerName: "Test User" });
    expect(await session().isDriveOut(d)).toBe(false);
    const chain = await fetchCustodyChain(d);
    expect(chain.map((e) => e.event_type)).toEqual(["checked_in", "loaned"]);
    expect(eventSentence(chain[1])).toBe("Loaned to Casey Contact (contact) via QR scan");
    // Another actor cannot be named.
    await expect(session().commitCheckout({ ...input, actorId: "00000000-0000-0000-0000-000000000001" })).rejects.toThrow();
  });

  it('a loan naming neither a person nor a contact checks in as "borrower"', () => {
    const e = checkinEntry("d1", {
      shareId: "s",
      recipientId: null,
      recipientName: null,
      contactId: null,
      contactName: null,
      scheduledReturnId: null,
      hasActiveLoan: true,
    });
    expect(e.borrower_name).toBe("borrower");
    expect(typeof e.scanned_at).toBe("number");
  });
});

describe("recipient keys", () => {
  const connections = [
    { id: "u2", team_id: "t9" },
    { id: "u2", team_id: null },
    { id: "u3", team_id: "t3" },
  ];
  it.each([
    [
      "member:u1",
      {
        p_recipient_id: "u1",
        p_recipient_team_id: "team",
        p_contact_id: null,
        p_custodian_id: "u1",
        p_notify: true,
        p_notify_team_id: "team",
        suffix: " (team member)",
      },
    ],
    [
      "connteam:u2:u7",
      {
        p_recipient_id: "u7",
        p_recipient_team_id: "t9",
        p_custodian_id: "u7",
        p_notify: true,
        p_notify_team_id: "t9",
        suffix: " (connected team member)",
      },
    ],
    [
      "contact:c1",
      {
        p_recipient_id: null,
        p_recipient_team_id: null,
        p_contact_id: "c1",
        p_custodian_id: "me",
        p_notify: false,
        p_notify_team_id: null,
        suffix: " (contact)",
      },
    ],
    ["u2", { p_recipient_id: "u2", p_recipient_team_id: null, p_custodian_id: "u2", p_notify: true, p_notify_team_id: null, suffix: "" }],
    ["u3", { p_recipient_id: "u3", p_recipient_team_id: "t3", p_notify_team_id: "t3", suffix: "" }],
  ])("%s", (key, want) => {
    expect(recipientParams(key, { actorId: "me", activeTeamId: "team", connections })).toMatchObject(want);
  });
});

const ev = (over: Partial<CustodyEvent>): CustodyEvent => ({
  id: "e",
  drive_id: "d",
  event_type: "note",
  description: null,
  created_at: "2026-03-01T10:00:00Z",
  event_seq: 1,
  actor_id: null,
  recipient_id: null,
  actor_snapshot: null,
  recipient_snapshot: null,
  drive_snapshot: { label: "A001" },
  metadata: null,
  signature_url: null,
  ...over,
});

describe("order", () => {
  it.each<[string, Partial<CustodyEvent>[], string[]]>([
    [
      "equal times by event_seq, highest first",
      [
        { id: "low", event_seq: 1 },
        { id: "high", event_seq: 2 },
      ],
      ["high", "low"],
    ],
    [
      "an unparsable time by event_seq",
      [
        { id: "dated", event_seq: 3, created_at: "2026-05-01T00:00:00Z" },
        { id: "bad", event_seq: 9, created_at: "not a time" },
      ],
      ["bad", "dated"],
    ],
    [
      "offload_date before created_at",
      [
        { id: "offload", event_seq: 10, metadata: { offload_date: "2025-01-01T00:00:00Z" } },
        { id: "plain", event_seq: 2 },
      ],
      ["plain", "offload"],
    ],
    [
      "newest first",
      [
        { id: "old", event_seq: 5 },
        { id: "new", event_seq: 1, created_at: "2026-04-01T10:00:00Z" },
      ],
      ["new", "old"],
    ],
  ])("%s", (_n, events, want) => {
    expect(sortChain(events.map(ev)).map((e) => e.id)).toEqual(want);
  });

  it.each([
    ["possession_assigned", { old_possessor_name: "Al" }, "returns"],
    ["possession_assigned", { old_possessor_name: "Al", new_possessor_name: "Bo" }, "loans"],
    ["backup_copied", null, "backups"],
    ["location_changed", null, "location"],
    ["owner_checked_in", null, "returns"],
    ["mystery", null, "other"],
  ])("%s %j is %s", (t, m, c) => expect(categoryOf({ event_type: t, metadata: m as never })).toBe(c));
});

const actor = { full_name: "Test User", email: "test@fennelcrag.test", company: null };
describe("sentences", () => {
  it.each<[string, Partial<CustodyEvent>, string]>([
    [
      "loan with signature",
      {
        event_type: "connection_loaned",
        actor_snapshot: actor,
        recipient_snapshot: { full_name: "Pat", company: "Peer Co" },
        metadata: { signature_url: "x/1.png" },
      },
      'Test User loaned "A001" to Pat (Peer Co) · signature captured',
    ],
    ["loan, no one named", { event_type: "connection_loaned", drive_snapshot: null }, "Someone loaned the drive to a teammate"],
    ["check-out", { event_type: "owner_checked_out", actor_snapshot: actor }, 'Test User checked out "A001"'],
    ["check-out, no actor", { event_type: "owner_checked_out" }, '"A001" was checked out for use'],
    ["check-in, no actor", { event_type: "owner_checked_in" }, '"A001" was checked in'],
    ["shipped back", { event_type: "returned", actor_snapshot: actor }, '"A001" was shipped back to the owner'],
    [
      "reassigned, description names",
      { event_type: "custody_reassigned", actor_snapshot: actor, description: "Reassigned from previous holder to Bo" },
      'Test User reassigned "A001" from the previous holder to Bo',
    ],
    [
      "reassigned, metadata",
      { event_type: "custody_reassigned", actor_snapshot: actor, metadata: { old_holder_name: "Al", new_holder_name: "Bo" } },
      'Test User reassigned "A001" from Al to Bo',
    ],
    [
      "closed account, named",
      {
        event_type: "connection_unloaned",
        metadata: { reason: "borrower_account_closed" },
        recipient_snapshot: { full_name: "Pat", email: "pat@x.com" },
      },
      '"A001" was returned automatically. Pat closed their account.',
    ],
    [
      "closed account, closed domain",
      {
        event_type: "connection_unloaned",
        metadata: { reason: "borrower_account_closed" },
        recipient_snapshot: { email: "u1@deleted.fennelcrag.com" },
      },
      '"A001" was returned automatically. The borrower closed their account.',
    ],
    [
      "returned from holder",
      {
        event_type: "connection_unloaned",
        actor_id: "a",
        actor_snapshot: actor,
        recipient_id: "b",
        recipient_snapshot: { full_name: "Pat" },
      },
      'Test User returned "A001" from Pat',
    ],
    [
      "returned, self",
      { event_type: "connection_unloaned", actor_id: "a", actor_snapshot: actor, recipient_id: "a", recipient_snapshot: actor },
      'Test User returned "A001"',
    ],
    [
      "return announced",
      { event_type: "connection_return_req", actor_id: "a", recipient_id: "a", actor_snapshot: actor },
      'Test User returned "A001" — pending confirmation',
    ],
    [
      "return asked",
      {
        event_type: "connection_return_req",
        actor_id: "a",
        recipient_id: "b",
        actor_snapshot: actor,
        recipient_snapshot: { email: "pat@x.com" },
      },
      'Test User asked pat@x.com to return "A001"',
    ],
    [
      "rearranged, no actor",
      { event_type: "backup_rearranged", metadata: { folders_moved: 3, other_drive_label: "B" } },
      'Fennel Crag re-arranged 3 folders to match "B". Nothing was copied or deleted.',
    ],
    [
      "rearrange undone",
      { event_type: "backup_rearranged", actor_snapshot: actor, metadata: { folders_moved: 1, undone: true } },
      "Test User moved 1 folder back to where it was.",
    ],
    [
      "copied",
      { event_type: "backup_copied", metadata: { role: "source", files_copied: 1200, files_unverified: 1, other_drive_label: "B" } },
      'copied 1,200 files to "B". 1 file could not be verified and were kept separately.',
    ],
    [
      "scan ok, desktop",
      { event_type: "scan_verified", actor_snapshot: actor, metadata: { source: "desktop", verification_status: "verified" } },
      'Test User verified "A001", no corruption detected',
    ],
    [
      "scan mismatch, no actor",
      {
        event_type: "scan_verified",
        metadata: { source: "desktop", verification_status: "mismatch", mismatch_count: 5, unreadable_count: 2 },
      },
      '"A001" failed verification — 3 files changed unexpectedly; 2 files could not be read',
    ],
    [
      "scan baseline",
      { event_type: "scan_verified", metadata: { source: "desktop", baseline: true } },
      'A checksum baseline was recorded for "A001"',
    ],
    [
      "mhl intact",
      {
        event_type: "scan_verified",
        actor_snapshot: actor,
        metadata: {
          source: "mhl_import",
          folder: "A001",
          tool: "silverstack",
          verified: { ok: 4 },
          chain: { status: "intact", generations: 1 },
        },
      },
      'Test User verified A001 on "A001" against its MHL (silverstack): 4 files intact. Provenance chain intact (1 generation)',
    ],
    [
      "mhl problems, no actor",
      { event_type: "scan_verified", metadata: { source: "mhl_import", verified: { ok: 1, mismatch: 2, missing: 1 } } },
      'files on "A001" failed MHL verification: 2 mismatched, 1 missing',
    ],
    [
      "mhl generation",
      {
        event_type: "scan_verified",
        metadata: { source: "mhl_import", generation: 2, process: "transfer", author: "DIT", entry_count: 7, folder: "A001" },
      },
      "DIT offloaded 7 files to A001, recorded from the drive's MHL chain",
    ],
    ["location cleared", { event_type: "location_changed", actor_snapshot: actor }, `"A001"'s location was cleared`],
    ["unknown with description", { event_type: "custom_thing", description: "  Hello  " }, "Hello"],
    ["unknown without", { event_type: "custom_thing" }, '"A001": custom thing'],
  ])("%s", (_name, over, want) => {
    expect(eventSentence(ev(over), { closedDomain: "deleted.fennelcrag.com" })).toBe(want);
  });
});

describe("signatures", () => {
  it.each([
    ["data:image/png;base64,iVBORw0KGgo=", "same"],
    ["data:image/jpeg;base64,/9j/4AAQ", "same"],
    ["data:image/svg+xml;base64,PHN2Zz4=", null],
    ["https://tracker.example/pixel.png", null],
    ["javascript:alert(1)", null],
    ["", null],
  ])("%s", async (value, want) => {
    expect(await resolveSignatureUrl(value)).toBe(want === "same" ? value : null);
  });
  it("re-signs a stored path and a full bucket address with a query from its path", async () => {
    const d = unwrap(await hosted().from("hard_drives").insert({ label: "SIGNED" }).select("id").single()).id as string;
    const path = `${d}/1700000000000.png`;
    await uploadObject("drive-signatures", path, new Uint8Array([137, 80, 78, 71]), { contentType: "image/png", upsert: false });
    for (const v of [path, `https://cdn.example/storage/v1/object/sign/drive-signatures/${path}?token=old`]) {
      const url = await resolveSignatureUrl(v);
      expect(url).toContain(`/drive-signatures/${path}`);
      expect(url!.startsWith(s.url)).toBe(true);
    }
  });
});

describe("local dates", () => {
  it("today and due dates are the Mac's local day, also in the evening west of UTC", () => {
    const tz = process.env.TZ;
    process.env.TZ = "America/Los_Angeles";
    try {
      const evening = new Date("2026-12-20T05:30:00Z"); // 21:30 on the 19th in California
      expect(localDate(evening)).toBe("2026-12-19");
      const grid = monthGrid(2026, 11, "2026-12-19").flat();
      expect(grid.find((d) => d.date === "2026-12-19")).toMatchObject({ isToday: true, selectable: true });
      expect(grid.find((d) => d.date === "2026-12-18")?.selectable).toBe(false);
      expect(grid[0].date).toBe("2026-11-29"); // weeks start on Sunday
      expect(grid.find((d) => d.date === "2027-01-01")?.selectable).toBe(false);
    } finally {
      process.env.TZ = tz;
    }
  });
  it("ink is any pixel with a channel below 250", () => {
    expect(hasInk(new Uint8ClampedArray([255, 255, 255, 255, 251, 252, 255, 255]))).toBe(false);
    expect(hasInk(new Uint8ClampedArray([255, 255, 255, 255, 249, 255, 255, 255]))).toBe(true);
  });
});
