import { describe, expect, it } from "vitest";
import { noticeCard, noticeSentence, registerNoticeKind, splitShipmentMessage, type Notice } from "./kinds";

const notice = (n: Partial<Notice> = {}): Notice => ({
  id: "n1",
  recipient_id: "me",
  actor_id: "a1",
  drive_id: "d1",
  team_id: null,
  type: "drive_shared",
  message: null,
  created_at: "2026-01-01T00:00:00Z",
  action_required: true,
  read: false,
  drive: { label: "RAID-7", drive_crag_id: "FC-001234" },
  actor_profile: { full_name: "Pat Peer", email: "pat@x.test" },
  actor_team_name: null,
  ...n,
});

describe("notice sentences", () => {
  it.each([
    [
      "a delivery of three drives naming the carrier, asking to confirm",
      notice({ type: "drive_delivered", message: "+2 more drives · Carrier · Confirm you have it" }),
      "Carrier reports RAID-7 and 2 more drives were delivered. Confirm you have them",
    ],
    [
      "a delivery whose detail records something shows it and asks nothing",
      notice({ type: "drive_delivered", message: "UPS · Record that it arrived wet" }),
      "UPS reports RAID-7 was delivered (Record that it arrived wet)",
    ],
    [
      "a delivery with no carrier",
      notice({ type: "drive_delivered", message: "+1 more drive" }),
      "The carrier reports RAID-7 and 1 more drive were delivered. Confirm you have them",
    ],
    [
      "a carrier name longer than 24 characters is detail",
      notice({ type: "drive_delivered", message: "A very long carrier name here · left at door" }),
      "The carrier reports RAID-7 was delivered (A very long carrier name here · left at door). Confirm you have it",
    ],
    [
      "a shipment back with a count and a rest",
      notice({ type: "drive_shipped", message: "+1 more drive · UPS 1Z999" }),
      "Pat Peer shipped RAID-7 and 1 more drive back to you (UPS 1Z999)",
    ],
    ["an incoming shipment without a message", notice({ type: "drive_incoming_shipment" }), "A drive is on its way to you"],
    [
      "a loan names the lender's team from its message",
      notice({ type: "connection_drive_loaned", message: "Peer Co" }),
      "Pat Peer from Peer Co loaned you RAID-7",
    ],
    [
      "a request names the requester's team",
      notice({ type: "connection_request_received", actor_team_name: "Peer Co", drive: null }),
      "Peer Co wants to connect with you",
    ],
    [
      "an invitation message naming the invitation is not an inviter",
      notice({ type: "invitation_received", message: "Pat invited you to join" }),
      "Pat Peer invited you to join the team",
    ],
    [
      "an unshare without a drive label names its message",
      notice({ type: "connection_drive_unshared", drive: null, message: "Old drive" }),
      "Pat Peer ended the loan of Old drive",
    ],
    ["an actor without a profile", notice({ type: "drive_unshared", actor_profile: null, drive: null }), "Someone unshared a drive"],
    ["a kind not in the table", notice({ type: "something_new" }), "You have a new notification"],
  ])("%s", (_what, n, sentence) => {
    expect(noticeSentence(n)).toBe(sentence);
  });

  it("splits a shipment message only at its counted start", () => {
    expect(splitShipmentMessage("+3 more drives")).toEqual({ count: 3, rest: null });
    expect(splitShipmentMessage("3 more drives · x")).toEqual({ count: null, rest: "3 more drives · x" });
    expect(splitShipmentMessage(null)).toEqual({ count: null, rest: null });
  });

  it("takes kinds added later", () => {
    registerNoticeKind("drive_label_voided", { sentence: (n) => `Label for ${n.drive?.label} voided` });
    expect(noticeSentence(notice({ type: "drive_label_voided" }))).toBe("Label for RAID-7 voided");
  });
});

describe("notice cards", () => {
  const labels = (n: Notice, ship = false) => noticeCard(n, ship).buttons.map((b) => `${b.label}:${b.style}`);

  it.each([
    ["an unknown kind opens the web", notice({ type: "something_new" }), false, ["Open in Fennel Crag:primary"]],
    [
      "an offer without a drive has nothing to answer",
      notice({ type: "drive_ownership_offered", drive_id: null }),
      false,
      ["Open in Fennel Crag:primary"],
    ],
    [
      "a return request with shipping on ships first",
      notice({ type: "connection_return_requested" }),
      true,
      ["Ship it back:primary", "Mark it on the way:secondary"],
    ],
    ["a return request with shipping off", notice({ type: "connection_return_requested" }), false, ["Mark it on the way:primary"]],
    ["a loan", notice({ type: "connection_drive_loaned" }), false, ["Confirm receipt:primary", "Deny:danger"]],
    ["a delivery without a drive has no Open", notice({ type: "drive_delivered", drive_id: null }), false, ["Confirm receipt:primary"]],
  ])("%s", (_what, n, ship, want) => {
    expect(labels(n, ship)).toEqual(want);
  });

  it("draws requests and loans by who and what", () => {
    expect(noticeCard(notice({ type: "connection_request_received", actor_team_name: "peer co", drive: null }), false)).toMatchObject({
      title: "peer co",
      sub: "Pat Peer · wants to connect",
      icon: "P",
      teamIcon: true,
    });
    expect(
      noticeCard(notice({ type: "connection_request_received", drive: null, actor_profile: { full_name: "", email: "" } }), false),
    ).toMatchObject({ title: "Someone", sub: "Wants to connect", teamIcon: false });
    expect(noticeCard(notice({ type: "connection_drive_loaned", drive: { label: null, drive_crag_id: null } }), false)).toMatchObject({
      title: "A drive",
      sub: "From Pat Peer",
      icon: "▭",
    });
    expect(noticeCard(notice({ type: "drive_shared" }), false)).toMatchObject({
      title: "Pat Peer shared RAID-7 with you",
      icon: "•",
      sub: null,
    });
  });
});
