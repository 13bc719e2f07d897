// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from "vitest";
import { askNotificationPermission, notifyUser, NOTIFY_PERMISSION_KEY, type NotifierDeps } from "./notifier";

type Focus = "main" | "library" | null | "fails";

function fakeNative(focus: Focus, permission: string, notify = true) {
  const calls: [string, unknown][] = [];
  const emitted: [string, unknown][] = [];
  const deps: NotifierDeps = {
    invoke: async <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (cmd === "focused_window") {
        if (focus === "fails") throw "no shell";
        return focus as T;
      }
      if (cmd === "notification_permission") return permission as T;
      return null as T;
    },
    emit: async (event, payload) => void emitted.push([event, payload]),
    notifyEnabled: () => notify,
    newId: () => "id-1",
  };
  return { deps, calls, emitted, posted: () => calls.filter(([c]) => c === "post_notification").map(([, a]) => a) };
}

describe("the notifier's routing", () => {
  beforeEach(() => localStorage.clear());

  // focus x level x permission -> where the result goes
  const table: [Focus, "important" | "routine", string, "toast main" | "toast library" | "system" | "nothing"][] = [];
  // Without a notification server ("denied" or "notDetermined" from the probe, "notBundled" without a
  // session bus) an important result shows in the popover instead.
  for (const permission of ["granted", "denied", "notDetermined", "notBundled"]) {
    for (const level of ["important", "routine"] as const) {
      table.push(["main", level, permission, "toast main"]);
      table.push(["library", level, permission, "toast library"]);
      for (const focus of [null, "fails"] as const)
        table.push([focus, level, permission, level !== "important" ? "nothing" : permission === "granted" ? "system" : "toast main"]);
    }
  }

  it.each(table)("focus %s, %s, permission %s -> %s", async (focus, level, permission, expected) => {
    const n = fakeNative(focus, permission);
    await notifyUser({ level, title: "Backup done", body: "All 12 files", toast: "Done", tone: "success", report: "log" }, n.deps);
    const toasts = n.emitted.filter(([e]) => e === "agent://toast").map(([, p]) => p);
    if (expected.startsWith("toast")) {
      expect(toasts).toEqual([{ target: expected.split(" ")[1], message: "Done", tone: "success", report: "log" }]);
    } else {
      expect(toasts).toEqual([]);
    }
    expect(n.posted()).toEqual(expected === "system" ? [{ id: "id-1", title: "Backup done", body: "All 12 files" }] : []);
    if (focus === null && level === "important" && (permission === "granted" || permission === "denied"))
      expect(localStorage.getItem(NOTIFY_PERMISSION_KEY)).toBe(permission);
  });

  it("a post the notification server does not take shows in the popover", async () => {
    const n = fakeNative(null, "granted");
    const post = n.deps.invoke;
    n.deps.invoke = async <T>(cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "post_notification") throw "The notification server did not answer.";
      return post<T>(cmd, args);
    };
    await notifyUser({ level: "important", title: "CARD — snapshot complete", toast: "CARD · 9 files recorded", tone: "success" }, n.deps);
    expect(n.emitted).toEqual([["agent://toast", { target: "main", message: "CARD · 9 files recorded", tone: "success" }]]);
  });

  it("sends the title when there is no toast text, and a neutral tone by default", async () => {
    const n = fakeNative("library", "granted");
    await notifyUser({ level: "routine", title: "Scan saved" }, n.deps);
    expect(n.emitted).toEqual([["agent://toast", { target: "library", message: "Scan saved", tone: "neutral" }]]);
  });

  it("posts nothing when notifications are switched off, and never fails", async () => {
    const n = fakeNative(null, "granted", false);
    await notifyUser({ level: "important", title: "x" }, n.deps);
    expect(n.posted()).toEqual([]);
    const broken = fakeNative(null, "granted");
    broken.deps.invoke = async () => {
      throw "gone";
    };
    await expect(notifyUser({ level: "important", title: "x" }, broken.deps)).resolves.toBeUndefined();
  });
});

describe("the notification permission question", () => {
  beforeEach(() => localStorage.clear());

  it("asks once while a question runs and remembers the answer", async () => {
    const calls: string[] = [];
    let answer = "notDetermined";
    const invoke = async <T>(cmd: string) => {
      calls.push(cmd);
      if (cmd === "request_notification_permission") answer = "denied";
      return (cmd === "notification_permission" ? answer : null) as T;
    };
    await Promise.all([askNotificationPermission({ invoke }), askNotificationPermission({ invoke })]);
    expect(calls).toEqual(["notification_permission", "request_notification_permission", "notification_permission"]);
    expect(localStorage.getItem(NOTIFY_PERMISSION_KEY)).toBe("denied");
  });
});
