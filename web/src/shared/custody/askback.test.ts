import { describe, expect, it } from "vitest";
import { askBackButton, askBackTexts } from "./loans";

const fresh = { return_requested: false, return_direction: null, return_requested_at: null };
const asked = { return_requested: true, return_direction: "owner_requests", return_requested_at: "2026-03-04T12:00:00" };
const announced = { return_requested: true, return_direction: "borrower_returns", return_requested_at: "2026-03-04T12:00:00" };

describe("the owner's ask-back button", () => {
  it.each([
    ["never asked, shipping on", fresh, true, false, "Ask for it back", false],
    ["never asked, a shipment on its way", fresh, true, true, "Ask for it back", false],
    ["the borrower announced a return", announced, true, false, "Ask for it back", false],
    ["asked, shipping on, nothing shipping", asked, true, false, "Ship it back", true],
    ["asked, a shipment active", asked, true, true, "Ask again", false],
    ["asked, shipping off", asked, false, false, "Ask again", false],
  ])("%s", (_, loan, shippingOn, shipmentActive, label, ships) => {
    const b = askBackButton(loan, { shippingOn, shipmentActive });
    expect([b.label, b.ships]).toEqual([label, ships]);
    expect(b.title).toBe(ships ? "Buy a prepaid label so they can send it back" : "Send them a note asking for the drive back");
  });
});

describe("the ask dialog's texts", () => {
  it("names the borrower by first name and the drive, and recalls an earlier ask", () => {
    expect(askBackTexts(asked, "Pat Peer", "CARD-7")).toEqual({
      from: "From Pat Peer",
      already: "You already asked on March 4. Asking again sends another note.",
      placeholder: "Hi Pat, could you send CARD-7 back when you get a chance? Thanks.",
      labelLine: "We email it to Pat Peer, they pack the box, you get the drive.",
    });
  });
  it("falls back without a name or label, and says nothing of a return the borrower announced", () => {
    const t = askBackTexts(announced, "  ", null);
    expect([t.from, t.already, t.placeholder]).toEqual([
      "From the borrower",
      null,
      "Hi there, could you send the drive back when you get a chance? Thanks.",
    ]);
  });
});
