// The single-drive check-in's texts: who may check in, the confirmation, the popover's tooltip
// and its notices.
import { describe, expect, it } from "vitest";
import { custodySummary, type CustodyType } from "./chain";
import { canCheckIn, checkinConfirmText, checkinNotice, checkinTooltip } from "./checkout";

const custody = (type: CustodyType) =>
  custodySummary({
    drive_id: "d",
    custody_type: type,
    custodian_user_id: null,
    custodian_contact_id: null,
    custodian_name: null,
    custodian_email: null,
    contact_name: null,
    contact_email: null,
    assigned_at: null,
  });

describe("single-drive check-in", () => {
  it.each([
    [false, null, false],
    [false, "owner", false],
    [false, "owner_checkout", true],
    [false, "contact_loan", true],
    [true, "connection_loan", false],
  ] as const)("borrowed %s, custody %s: can check in %s", (borrowed, type, want) => {
    expect(canCheckIn(borrowed, type ? custody(type) : null)).toBe(want);
  });

  it.each([
    ["owner_checkout", "Pat", 'Check "A001" back into storage.', "Checked out by you"],
    ["connection_loan", "Pat", 'Confirm that "A001" has been returned by Pat.', "Loaned to Pat, but it is plugged in here"],
    ["contact_loan", null, 'Confirm that "A001" has been returned.', "Loaned to someone, but it is plugged in here"],
  ] as const)("%s held by %s", (type, possessor, confirm, tooltip) => {
    expect(checkinConfirmText(type, "A001", possessor)).toBe(confirm);
    expect(checkinTooltip(type, possessor)).toBe(tooltip);
  });

  it.each([
    ["A001", null, { title: "Checked in", toast: "A001 is checked in and back in your custody." }],
    [null, null, { title: "Checked in", toast: "The drive is checked in and back in your custody." }],
    [
      "A001",
      "boom [P0001]",
      {
        title: "Couldn't check it in",
        toast: "Couldn't check A001 in. Open the drive to try again.",
        report: "Check-in failed: boom [P0001]",
      },
    ],
    [
      "",
      "boom",
      {
        title: "Couldn't check it in",
        toast: "Couldn't check the drive in. Open the drive to try again.",
        report: "Check-in failed: boom",
      },
    ],
  ])("notice for %s with error %s", (label, error, want) => {
    const n = checkinNotice(label, error);
    expect(n).toMatchObject({ level: "routine", ...want });
    if (error === null) expect(n.report).toBeUndefined();
  });
});
