// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { redactionContext, scrubDeep, scrubText, type ScrubContext } from "./redact";
import {
  composeProblemReport,
  crashLine,
  cutLogTail,
  formHasContent,
  reportSubject,
  sendProblemReport,
  type ReportContext,
  type ReportForm,
} from "./problem";
import {
  CRASH_SEEN_KEY,
  crashSeenSince,
  findPendingCrash,
  markCrashSeen,
  REPORT_ERROR_KEY,
  reportErrorText,
  setReportInvoke,
  takeHandedCrash,
  handCrashToReport,
  takeReportError,
} from "./handover";

const jo: ScrubContext = { home: "/Users/jo", user: "", names: [] };

describe("scrubText paths", () => {
  it.each([
    ["/Volumes/Shoot 01/A001/C002.R3D", "/Volumes/[drive]/[…]/[file].R3D"],
    ["/Volumes/Shoot 01/clip.mov", "/Volumes/[drive]/[file].mov"],
    ["/Volumes/Shoot 01", "/Volumes/[drive]"],
    ["/Volumes/Shoot 01/", "/Volumes/[drive]/"],
    ["/Volumes/Shoot 01/clip.mov: permission denied", "/Volumes/[drive]/[file].mov: permission denied"],
    ["/Volumes/Shoot 01/clip.mov is missing", "/Volumes/[drive]/[…]"],
    ["/Users/jo/Documents/cut.txt", "~/Documents/[file].txt"],
    ["/Users/jo/Projects/a/b.mov", "~/[folder]/[…]/[file].mov"],
    ["nothing to see here", "nothing to see here"],
  ])("%s → %s", (input, out) => {
    expect(scrubText(input, jo)).toBe(out);
  });

  it("matches the agent's volumes root like /Volumes/", () => {
    const ctx = { ...jo, volumesRoot: "/run/fc/vols/" };
    expect(scrubText("open /run/fc/vols/Shoot 01/A/b.mov (read)", ctx)).toBe("open /run/fc/vols/[drive]/[…]/[file].mov (read)");
  });

  it("leaves slashes alone when home is /", () => {
    expect(scrubText("a/b /tmp/x", { home: "/", user: "", names: [] })).toBe("a/b /tmp/x");
  });
});

describe("scrubText secrets", () => {
  const jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.abcdefghijk";
  it.each([
    [`token ${jwt} end`, "token [token] end"],
    ["Authorization: bearer abc.def-ghi", "Authorization: bearer [token]"],
    ["k=sk_live_abc123 p=pk_test_XYZ", "k=[key] p=[key]"],
    ["cus_ABCDEFGH pi_1234567 sub_12345678x", "[id] pi_1234567 [id]"],
    ['{"refresh_token":"opaque-r3fr3sh"}', '{"refresh_token":"[token]"}'],
    ["?access_token=abc&x=1", "?access_token=[token]&x=1"],
    ["apikey: secretvalue", "apikey: [token]"],
    ["mail jo.x+1@example.com and a@b.io", "mail [email] and [email]"],
  ])("%s", (input, out) => {
    expect(scrubText(input, jo)).toBe(out);
  });
});

describe("scrubText names", () => {
  it.each([
    [{ user: "", names: ["AB", "ABC"] }, "AB ABC", "AB [drive]"],
    [{ user: "jo", names: [] }, "jo was here", "jo was here"],
    [{ user: "joe", names: [] }, "joe Joe JOE joel", "[user] [user] [user] joel"],
    [{ user: "", names: ["Shoot 01", "Shoot 01 B", " Shoot 01 "] }, "Shoot 01 B and Shoot 01", "[drive] and [drive]"],
    [{ user: "", names: ["a+b (1)"] }, "on a+b (1) now", "on [drive] now"],
  ])("%j: %s", (ctx, input, out) => {
    expect(scrubText(input, { home: "", ...ctx })).toBe(out);
  });

  it("builds the context from volumes and non-empty labels", () => {
    expect(redactionContext({ home: "/h", user: "u", volumes: ["V1"], volumesRoot: "/r" }, ["L1", ""])).toEqual({
      home: "/h",
      user: "u",
      names: ["V1", "L1"],
      volumesRoot: "/r",
    });
  });

  it("scrubDeep keeps keys and non-strings", () => {
    const out = scrubDeep({ "/Volumes/X/a.mov": ["/Volumes/X/a.mov", 3, null, { "a@b.io": true }] }, jo);
    expect(out).toEqual({ "/Volumes/X/a.mov": ["/Volumes/[drive]/[file].mov", 3, null, { "a@b.io": true }] });
  });
});

const context: ReportContext = {
  app: "1.0",
  os: "Linux",
  arch: "x86_64",
  features: { a: 1 },
  logTail: "line /Volumes/D/x.mov\n",
  home: "/home/jo",
  user: "jo",
  volumes: [],
};
const form = (f: Partial<ReportForm> = {}): ReportForm => ({ message: "", includeLog: true, crash: null, errorText: null, ...f });
const redaction: ScrubContext = { home: "/home/jo", user: "", names: [] };

describe("problem report", () => {
  it.each([
    ["x".repeat(80), "x".repeat(80)],
    ["x".repeat(81), "x".repeat(77) + "..."],
    ["x".repeat(76) + "😀" + "y".repeat(10), "x".repeat(76) + "..."],
    ["  \n", "Problem report"],
    [" first \nsecond", "first"],
  ])("subject of %s", (message, subject) => {
    expect(reportSubject(form({ message }))).toBe(subject);
  });

  it.each([
    [1, ""],
    [3, " · 3 times"],
  ])("crash line with count %s", (count, tail) => {
    const at = Date.UTC(2026, 0, 2, 3, 4, 5);
    expect(crashLine({ id: "c", at, count, report: {} })).toBe(`Fennel Crag quit unexpectedly · ${new Date(at).toLocaleString()}${tail}`);
  });

  it("subject falls back to the error text and is fixed for crashes", () => {
    expect(reportSubject(form({ errorText: "Boom\nmore" }))).toBe("Boom");
    expect(reportSubject(form({ message: "x", crash: { id: "c", at: 1, report: {} } }))).toBe("Fennel Crag quit unexpectedly");
  });

  it.each([
    [form({ message: "   " }), false],
    [form({ message: " a " }), true],
    [form({ errorText: "e" }), true],
    [form({ crash: { id: "c", at: 1, report: {} } }), true],
  ])("has content %#", (f, ok) => {
    expect(formHasContent(f)).toBe(ok);
  });

  it("cuts a long log at a line start", () => {
    const tail = ("z".repeat(99) + "\n").repeat(2000);
    const cut = cutLogTail(tail);
    expect(cut.length).toBeLessThanOrEqual(150_000);
    expect(tail.endsWith(cut)).toBe(true);
    expect(tail[tail.length - cut.length - 1]).toBe("\n");
    const oneLine = "q".repeat(200_000);
    expect(cutLogTail(oneLine).length).toBe(150_000);
    expect(cutLogTail("😀".repeat(100_000) + "z")).toBe("😀".repeat(74_999) + "z");
  });

  it.each([
    [false, "x"],
    [true, "  \n "],
  ])("log %s with tail %j: no log key", (includeLog, logTail) => {
    const r = composeProblemReport(form({ message: "m", includeLog }), { ...context, logTail }, redaction);
    expect(Object.keys(r.diagnostics)).toEqual(["app", "os", "arch", "features"]);
  });

  it("keeps the typed message and redacts the error text", () => {
    const r = composeProblemReport(form({ message: " my /home/jo/x ", errorText: "failed /home/jo/Movies/a.mov" }), context, redaction);
    expect(r.message).toBe("my /home/jo/x\n\nError shown: failed ~/Movies/[file].mov");
    expect(Object.keys(r)).toEqual(["subject", "message", "source", "diagnostics"]);
    expect(r.source).toBe("desktop_report");
    expect(r.diagnostics.log).toBe("line /Volumes/[drive]/[file].mov\n");
  });

  it("a crash with no message", () => {
    const r = composeProblemReport(form({ crash: { id: "c", at: 1, report: { path: "/home/jo/a" } } }), context, redaction);
    expect(r.message).toBe("Sent from the crash report.");
    expect(r.source).toBe("desktop_crash");
    expect(Object.keys(r.diagnostics)).toEqual(["app", "os", "arch", "features", "log", "crash"]);
    expect(r.diagnostics.crash).toEqual({ path: "~/[folder]" });
  });
});

describe("sending", () => {
  const send = (status: number, body: string, token: string | null = "t") =>
    sendProblemReport(
      { subject: "s", message: "m", source: "desktop_report", diagnostics: {} },
      {
        accessToken: async () => token,
        projectUrl: () => "http://h/",
        fetch: (async () => new Response(body, { status })) as typeof fetch,
      },
    );
  it.each([
    [200, '{"shortId":"FC-00001"}', "FC-00001"],
    [500, '{"error":"x"}', new Error("x")],
    [502, "<html>bad gateway</html>", new Error("The report did not send (502).")],
    [200, "{}", new Error("The report did not send (200).")],
  ])("%s %s", async (status, body, out) => {
    if (out instanceof Error) await expect(send(status, body)).rejects.toThrow(out.message);
    else await expect(send(status, body)).resolves.toEqual({ shortId: out });
  });
  it("needs a session", async () => {
    await expect(send(200, "{}", null)).rejects.toThrow("Sign in to send a report.");
  });
});

describe("hand-overs", () => {
  const calls: unknown[][] = [];
  let restore: () => void;
  beforeEach(() => {
    localStorage.clear();
    calls.length = 0;
    restore = setReportInvoke(async (...a) => {
      calls.push(a);
      return null;
    });
  });
  afterEach(() => restore());

  it.each([
    [60_000, "e"],
    [60_001, null],
    [61_000, null],
  ])("error text read %s ms later: %s", (delay, out) => {
    reportErrorText("e", () => 1000);
    expect(takeReportError(1000 + delay)).toBe(out);
    expect(localStorage.getItem(REPORT_ERROR_KEY)).toBeNull();
  });

  it("cuts a long error text and opens the view", () => {
    reportErrorText("e".repeat(10_000), () => 5);
    expect(takeReportError(5)).toHaveLength(4000);
    expect(calls).toContainEqual(["open_library", { route: "/report?error=1" }]);
    reportErrorText("e".repeat(3999) + "😀", () => 5);
    expect(takeReportError(5)).toBe("e".repeat(3999));
  });

  it("the first lookup sets the seen time, which only moves forward", () => {
    expect(crashSeenSince(100)).toBe(100);
    expect(crashSeenSince(200)).toBe(100);
    markCrashSeen({ id: "r", at: 50, report: {} }, 300);
    expect(localStorage.getItem(CRASH_SEEN_KEY)).toBe("100");
    markCrashSeen({ id: "panic-7", at: 150, report: {} }, 300);
    expect(localStorage.getItem(CRASH_SEEN_KEY)).toBe("150");
    expect(calls).toEqual([["dismiss_panic_marker", {}]]);
  });

  it.each([
    [1000, 1000, false],
    [1000, 1001, true],
  ])("seen time %s, crash at %s: offered %s", async (seen, at, offered) => {
    localStorage.setItem(CRASH_SEEN_KEY, String(seen));
    // The agent answers crashes strictly newer than sinceMs.
    restore();
    restore = setReportInvoke(async (cmd, args) =>
      cmd === "pending_crash" && at > (args as { sinceMs: number }).sinceMs ? { id: "c", at, report: {} } : null,
    );
    expect((await findPendingCrash(5000)) !== null).toBe(offered);
  });

  it("a handed crash is read once", () => {
    handCrashToReport({ id: "c", at: 3, report: {} });
    expect(takeHandedCrash()).toEqual({ id: "c", at: 3, report: {} });
    expect(takeHandedCrash()).toBeNull();
    localStorage.setItem("fc.crashForReport", '{"id":1,"at":2}');
    expect(takeHandedCrash()).toBeNull();
  });
});
