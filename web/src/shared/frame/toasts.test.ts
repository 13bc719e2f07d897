// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { realClock } from "./clock";
import { PENDING_TOAST_KEY, queueToastForWindow, takePendingToast, ToastStack, toastReceiver, writePendingToast } from "./toasts";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_700_000_000_000);
  localStorage.clear();
});
afterEach(() => vi.useRealTimers());

describe("the toast stack", () => {
  it("keeps at most three: a fourth toast drops the oldest", () => {
    const s = new ToastStack();
    for (const m of ["one", "two", "three", "four"]) s.show(m);
    expect(s.list().map((t) => t.message)).toEqual(["two", "three", "four"]);
    // The dropped toast's timer is gone too: nothing comes back or breaks later.
    vi.advanceTimersByTime(10_000);
    expect(s.list()).toEqual([]);
  });

  it.each([
    ["a plain toast", { message: "Saved" }, 4500],
    ["a toast with an action", { message: "Failed", action: { label: "Report", onClick: () => {} } }, 9000],
    ["a toast with its own duration", { message: "Quick", durationMs: 1000 }, 1000],
  ])("%s leaves after %#: duration, then 260 ms to fade", (_name, input, ms) => {
    const s = new ToastStack(realClock);
    const t = s.show(input);
    expect(t.tone).toBe("neutral");
    vi.advanceTimersByTime(ms - 1);
    expect(s.list()[0].leaving).toBe(false);
    vi.advanceTimersByTime(1);
    expect(s.list()[0].leaving).toBe(true);
    vi.advanceTimersByTime(259);
    expect(s.list()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(s.list()).toEqual([]);
  });

  it("dismisses at once on a click; the action runs and dismisses", () => {
    const s = new ToastStack();
    const clicked = vi.fn();
    const a = s.show({ message: "a", action: { label: "Report", onClick: clicked } });
    const b = s.show("b");
    s.runAction(a.id);
    s.dismiss(b.id);
    expect(clicked).toHaveBeenCalledOnce();
    expect(s.list().every((t) => t.leaving)).toBe(true);
    vi.advanceTimersByTime(260);
    expect(s.list()).toEqual([]);
  });
});

describe("the toast hand-over", () => {
  it.each([
    ["shown when the window opens within 60 s", 59_999, true],
    ["shown at exactly 60 s", 60_000, true],
    ["dropped after 60 s", 60_001, false],
  ])("a pending toast is %s", (_name, later, shown) => {
    writePendingToast("library", "Copy verified", "success");
    vi.advanceTimersByTime(later);
    const seen: unknown[] = [];
    toastReceiver("library", (t) => seen.push(t));
    expect(seen).toEqual(shown ? [{ message: "Copy verified", tone: "success" }] : []);
    // Read once either way: a second window opening sees nothing.
    expect(localStorage.getItem(PENDING_TOAST_KEY)).toBeNull();
  });

  it("leaves a record for another window or with another id alone", () => {
    const rec = writePendingToast("main", "For the popover", "info");
    expect(takePendingToast("library")).toBeNull();
    expect(takePendingToast("main", "other-id")).toBeNull();
    expect(takePendingToast("main", rec.id)?.message).toBe("For the popover");
  });

  it("an open window shows the event once and consumes the pending record", async () => {
    const emitted: any[] = [];
    const seen: unknown[] = [];
    const { receive } = toastReceiver("library", (t) => seen.push(t));
    await queueToastForWindow("library", "Report ready", "neutral", { emit: async (_e, p) => void emitted.push(p), clock: realClock });
    expect(emitted[0]).toMatchObject({ target: "library", message: "Report ready", tone: "neutral" });
    receive(emitted[0]);
    receive({ ...emitted[0], target: "main" });
    expect(seen).toEqual([{ message: "Report ready", tone: "neutral", report: undefined }]);
    expect(localStorage.getItem(PENDING_TOAST_KEY)).toBeNull();
  });

  it("a window that showed the pending toast at start ignores its event", async () => {
    const emitted: any[] = [];
    await queueToastForWindow("library", "Once only", "neutral", { emit: async (_e, p) => void emitted.push(p), clock: realClock });
    const seen: unknown[] = [];
    const { receive } = toastReceiver("library", (t) => seen.push(t));
    receive(emitted[0]);
    expect(seen).toEqual([{ message: "Once only", tone: "neutral" }]);
  });

  it("removes a pending record that arrives after its event was shown", () => {
    const seen: unknown[] = [];
    const { receive, sweep } = toastReceiver("library", (t) => seen.push(t));
    receive({ target: "library", message: "Late record", tone: "info", pendingId: "p-1" });
    localStorage.setItem(
      PENDING_TOAST_KEY,
      JSON.stringify({ id: "p-2", at: Date.now(), target: "library", message: "Other", tone: "info" }),
    );
    sweep();
    expect(localStorage.getItem(PENDING_TOAST_KEY)).not.toBeNull();
    localStorage.setItem(
      PENDING_TOAST_KEY,
      JSON.stringify({ id: "p-1", at: Date.now(), target: "library", message: "Late record", tone: "info" }),
    );
    sweep();
    expect(localStorage.getItem(PENDING_TOAST_KEY)).toBeNull();
    expect(seen).toHaveLength(1);
  });
});
