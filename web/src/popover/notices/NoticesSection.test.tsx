// @vitest-environment happy-dom
// The notices section: its count goes to the status item, a failed answer puts the card back
// with its message (a silent one without), and the preview answers nothing.
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fakeShell, flush, render } from "../../shared/frame/testing";
import type { Notice } from "../../shared/notices/kinds";

const state = vi.hoisted(() => ({ notices: [] as unknown[], answer: vi.fn() }));

vi.mock("../../shared/hosted", async (orig) => ({
  ...(await orig<typeof import("../../shared/hosted")>()),
  currentSession: async () => ({ user: { id: "me", email: "me@x.test" } }),
  hosted: () => ({}),
  subscribeRows: () => async () => {},
}));
vi.mock("../../shared/notices/service", async (orig) => ({
  ...(await orig<typeof import("../../shared/notices/service")>()),
  loadOpenNotices: async () => state.notices,
  loadAcceptTeams: async () => [],
  answerNotice: (...a: unknown[]) => state.answer(...a),
}));

const { NoticesSection } = await import("./NoticesSection");
const { trayFacts } = await import("../frame/slots");
const { SilentFailure } = await import("../../shared/notices/service");

const notice = (id: string, type: string, n: Partial<Notice> = {}): Notice => ({
  id,
  recipient_id: "me",
  actor_id: "a",
  drive_id: "d",
  team_id: null,
  type,
  message: null,
  created_at: "2026-01-01T00:00:00Z",
  action_required: true,
  read: false,
  drive: { label: `DRV-${id}`, drive_crag_id: null },
  actor_profile: { full_name: "Pat Peer", email: null },
  actor_team_name: null,
  ...n,
});
const cards = (el: HTMLElement) => [...el.querySelectorAll(".pop-notice")].map((c) => c.querySelector(".pop-notice-title")!.textContent);
const press = (el: HTMLElement, label: string) =>
  act(async () => {
    [...el.querySelectorAll("button")].find((b) => b.textContent === label)!.click();
  });

beforeEach(() => {
  state.answer.mockReset();
});

describe("the notices section", () => {
  it("reports its count and puts a failed card back with the failure's message, a silent failure without", async () => {
    fakeShell();
    state.notices = [
      notice("1", "drive_shared", { message: "<b>x</b>" }),
      notice("2", "connection_drive_loaned", { message: "<i>Team</i>" }),
    ];
    const r = await render(<NoticesSection />);
    await flush();
    expect(cards(r.el)).toEqual(["Pat Peer shared DRV-1 with you", "DRV-2"]);
    expect(r.el.querySelector(".pop-notice-sub")!.textContent).toBe("From <i>Team</i>");
    expect(r.el.querySelector("i")).toBeNull();
    expect(trayFacts().needsResponse).toBe(2);

    state.answer.mockRejectedValueOnce(new Error("That request is no longer there"));
    await press(r.el, "Confirm receipt");
    await flush();
    expect(cards(r.el)).toEqual(["Pat Peer shared DRV-1 with you", "DRV-2"]);
    expect(r.el.querySelector('[role="alert"]')!.textContent).toBe("That request is no longer there");

    state.answer.mockRejectedValueOnce(new SilentFailure());
    await press(r.el, "Deny");
    await flush();
    expect(cards(r.el)).toHaveLength(2);
    expect(r.el.querySelector('[role="alert"]')).toBeNull();

    state.notices = [];
    state.answer.mockResolvedValueOnce({ note: "That offer was already answered." });
    await press(r.el, "Open in Fennel Crag");
    await flush();
    expect(cards(r.el)).toEqual([]);
    expect(r.el.querySelector('[role="status"]')!.textContent).toBe("That offer was already answered.");
    expect(trayFacts().needsResponse).toBe(0);
    await r.unmount();
  });

  it("shows two samples in the preview and sends nothing", async () => {
    fakeShell((cmd) => (cmd === "tray_preview" ? "needs" : null));
    state.notices = [];
    const r = await render(<NoticesSection />);
    await flush();
    expect(cards(r.el)).toEqual(["Sample Studio", "Sample Drive"]);
    expect(trayFacts().needsResponse).toBe(2);
    await press(r.el, "Confirm receipt");
    expect(r.el.querySelector('[role="status"]')!.textContent).toBe("Preview only. Nothing was sent.");
    expect(state.answer).not.toHaveBeenCalled();
    await r.unmount();
  });
});
