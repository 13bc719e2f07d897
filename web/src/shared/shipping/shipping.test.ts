import { describe, expect, it } from "vitest";
import {
  canConfirm,
  canDismiss,
  deliveryText,
  handoffAction,
  handoffMessage,
  insuranceFeeCents,
  isOpen,
  labelFileName,
  routeCaption,
  shipmentForDrive,
  shortRates,
  signatureAvailable,
  statusLine,
  totalCents,
  type Rate,
  type Shipment,
} from "./logic";

const NOW = new Date("2026-06-10T12:00:00Z");
const ship = (o: Partial<Shipment>): Shipment => ({
  id: "s1",
  drive_ids: ["d1"],
  direction: "to_recipient",
  status: "in_transit",
  created_at: "2026-06-01T00:00:00Z",
  ...o,
});

describe("the open rule", () => {
  const cases: [string, "to_recipient" | "to_owner", "none" | "done" | "error", boolean][] = [
    ["paid", "to_recipient", "none", true],
    ["label_created", "to_owner", "none", true],
    ["in_transit", "to_recipient", "done", true],
    ["out_for_delivery", "to_owner", "none", true],
    ["exception", "to_recipient", "error", true],
    ["delivered", "to_recipient", "none", true],
    ["delivered", "to_recipient", "done", false],
    ["delivered", "to_recipient", "error", false],
    ["delivered", "to_owner", "none", true],
    ["delivered", "to_owner", "done", true],
    ["quoted", "to_recipient", "none", false],
    ["awaiting_payment", "to_owner", "none", false],
    ["voided", "to_recipient", "none", false],
    ["refunded", "to_owner", "none", false],
    ["failed", "to_recipient", "none", false],
    ["expired", "to_recipient", "none", false],
  ];
  it.each(cases)("%s %s hand-over %s → %s", (status, direction, h, open) => {
    expect(
      isOpen({
        status,
        direction,
        handoff_completed_at: h === "done" ? "2026-06-02" : null,
        handoff_error: h === "error" ? "owner_changed" : null,
      }),
    ).toBe(open);
  });
});

describe("hand-over codes", () => {
  it.each([
    ["owner_changed", "This drive changed owner while it was in transit."],
    ["ERROR: P0001 handoff refused: owner_changed (drive 12)", "This drive changed owner while it was in transit."],
    ["handed_off_elsewhere", "This drive was handed to someone else in the meantime, so this delivery cannot be recorded."],
    ["drive_removed", "This drive was deleted while it was in transit."],
    ["shipment_not_shipped", "That shipment has not been sent yet."],
    ["not_authorized", "Only the person it was sent to, or the owner, can confirm this."],
    ["not_an_outbound_shipment", "That shipment was not sent out."],
    ["Network down", "Network down"],
  ])("%s", (text, message) => expect(handoffMessage(text)).toBe(message));
});

describe("route line and status line", () => {
  it.each([
    [
      ship({ status: "label_created", label_created_at: "2026-06-10T09:00:00Z" }),
      "Bought 3h ago. No carrier scan yet, so it has not moved.",
    ],
    [ship({ status: "paid" }), "Bought. No carrier scan yet, so it has not moved."],
    [
      ship({ status: "in_transit", last_event: { at: "2026-06-10T11:30:00Z", location: "SALT LAKE CITY, UT" } }),
      "Salt Lake City · 30m ago",
    ],
    [ship({ status: "out_for_delivery", last_event: { at: "2026-06-08T12:00:00Z", location: "Portland, OR" } }), "Portland · 2d ago"],
  ])("caption %#", (s, text) => expect(routeCaption(s, NOW)).toBe(text));

  it.each([
    [ship({ status: "delivered", delivered_at: "2026-06-09T15:00:00Z" }), "Delivered Jun 9"],
    [ship({ status: "delivered", delivered_at: "2025-12-30T15:00:00Z" }), "Delivered Dec 30, 2025"],
    [ship({ status: "exception", last_event: { location: "DENVER, CO" } }), "Problem · Denver"],
    [ship({ status: "label_created" }), "Label ready"],
  ])("status line %#", (s, text) => expect(statusLine(s, NOW)).toBe(text));
});

describe("who confirms, who may hide, which shipment a drive page shows", () => {
  const owner = { userId: "o", ownerSide: true };
  const peer = { userId: "p", ownerSide: false };
  it("a delivered outbound shipment cannot be hidden by its recipient until handed over", () => {
    const s = ship({ status: "delivered", recipient_user_id: "p" });
    expect([canConfirm(s, peer), canDismiss(s, peer), canConfirm(s, owner), canDismiss(s, owner)]).toEqual([true, false, false, true]);
    expect(handoffAction(s, peer)).toBe("Confirm I have it");
    expect(handoffAction(ship({ status: "in_transit", recipient_name: null }), owner)).toBe("Record that them has it");
    expect(handoffAction({ ...s, handoff_completed_at: "x" }, peer)).toBeNull();
  });
  it("a return is confirmed by the owner's side", () => {
    const s = ship({ status: "delivered", direction: "to_owner" });
    expect([canConfirm(s, owner), canConfirm(s, peer), canDismiss(s, peer)]).toEqual([true, false, true]);
  });
  it("a return shows only when it brings back the drive's newest loan, or is the holding member's", () => {
    const ret = ship({ direction: "to_owner", share_ids: ["L1"], holder_user_id: "m" });
    const none = { dismissed: () => false };
    expect(shipmentForDrive([ret], { ...none, newestLoanId: "L1", teamMemberHolderId: null })).toBe(ret);
    expect(shipmentForDrive([ret], { ...none, newestLoanId: "L2", teamMemberHolderId: null })).toBeNull();
    expect(shipmentForDrive([ret], { ...none, newestLoanId: null, teamMemberHolderId: "m" })).toBe(ret);
    expect(shipmentForDrive([ret], { dismissed: () => true, newestLoanId: "L1", teamMemberHolderId: null })).toBeNull();
  });
});

describe("rates", () => {
  const r = (rate_id: string, price_cents: number, tier: Rate["tier"], extra: Partial<Rate> = {}): Rate => ({
    rate_id,
    carrier: "X",
    service_label: rate_id,
    price_cents,
    tier,
    signature_fee_cents: 300,
    ...extra,
  });
  const seven = [
    r("g1", 895, "ground"),
    r("g2", 1025, "ground", { signature_fee_cents: undefined }),
    r("g3", 1210, "ground"),
    r("e1", 1340, "expedited"),
    r("e2", 2450, "expedited"),
    r("o1", 4875, "overnight", { commitment: "end_of_day" }),
    r("o2", 8990, "overnight", { commitment: "early" }),
  ];
  it("keeps at most 5 of 7 by price: the cheapest, each tier's cheapest, the early overnight, then by price", () => {
    expect(shortRates(seven, "g1").map((x) => x.rate_id)).toEqual(["g1", "g2", "e1", "o1", "o2"]);
    // The chosen rate always stays.
    expect(shortRates(seven, "e2").map((x) => x.rate_id)).toEqual(["g1", "e1", "e2", "o1", "o2"]);
  });
  it("five rates whose cheapest is overnight still give at most 5, by price", () => {
    const five = [
      r("o", 500, "overnight"),
      r("a", 900, "ground"),
      r("b", 700, "expedited"),
      r("c", 1200, "ground"),
      r("d", 1500, "ground"),
      r("e", 1600, "ground"),
    ];
    expect(shortRates(five, null).map((x) => x.price_cents)).toEqual([500, 700, 900, 1200, 1500]);
  });
  it.each([
    [25_000, 250],
    [5_000, 100],
    [1_000_000, 5_000],
    [0, 0],
    [10, 100],
  ])("insurance on %i cents is %i", (v, fee) => expect(insuranceFeeCents(v)).toBe(fee));
  it("no signature fee turns signature off in the total", () => {
    expect(signatureAvailable(seven[1])).toBe(false);
    expect(totalCents(seven[1], true, 25_000)).toBe(1025 + 250);
    expect(totalCents(seven[0], true, 5_000)).toBe(895 + 300 + 100);
  });
  it("delivery text counts weekdays from today", () => {
    const fri = new Date(2026, 5, 12);
    expect(deliveryText(r("x", 1, "ground", { delivery_days: 1 }), fri)).toBe("1 day · Tue, Jun 16");
    expect(deliveryText(r("x", 1, "ground", { delivery_date: "2026-06-20" }), fri)).toBe("Est. Sat, Jun 20");
    expect(deliveryText(r("x", 1, "ground"), fri)).toBeNull();
  });
  it("label file names keep letters, digits, _ and -", () => {
    expect(labelFileName({ id: "abcdef0123", tracking_number: "94 00/1*2" }, "pdf")).toBe("shipping-label-940012.pdf");
    expect(labelFileName({ id: "abcdef0123", tracking_number: null }, "qr")).toBe("shipping-qr-abcdef01.png");
  });
});
