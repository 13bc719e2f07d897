// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AUTOSTART_DEFAULTED_KEY, ensureStartAtLoginDefault, loginItemEnabled, setLoginItem, setLoginItemInvoke } from "./loginItem";

let calls: [string, unknown][] = [];
let restore: () => void = () => {};

function native(opts: { enabled?: boolean; readFails?: boolean; setFails?: boolean } = {}) {
  calls = [];
  restore = setLoginItemInvoke(async <T>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
    calls.push([cmd, args]);
    if (cmd === "login_item_enabled") {
      if (opts.readFails) throw "reading failed";
      return (opts.enabled ?? false) as T;
    }
    if (opts.setFails) throw { message: "the autostart folder is unknown" };
    return null as T;
  });
}

beforeEach(() => localStorage.clear());
afterEach(() => restore());

type Case = {
  what: string;
  opts: { enabled?: boolean; readFails?: boolean; setFails?: boolean };
  stored: string | null;
  calls: string[];
  marker: string | null;
};

describe("ensureStartAtLoginDefault", () => {
  it.each<Case>([
    { what: "first start, off", opts: {}, stored: null, calls: ["login_item_enabled", "set_login_item"], marker: "1" },
    { what: "first start, already on", opts: { enabled: true }, stored: null, calls: ["login_item_enabled"], marker: "1" },
    { what: "marker set (any value)", opts: {}, stored: "x", calls: [], marker: "x" },
    { what: "switching on fails", opts: { setFails: true }, stored: null, calls: ["login_item_enabled", "set_login_item"], marker: null },
    { what: "reading fails", opts: { readFails: true }, stored: null, calls: ["login_item_enabled"], marker: null },
  ])("$what", async ({ opts, stored, calls: want, marker }) => {
    if (stored !== null) localStorage.setItem(AUTOSTART_DEFAULTED_KEY, stored);
    native(opts);
    await ensureStartAtLoginDefault();
    expect(calls.map((c) => c[0])).toEqual(want);
    if (want.includes("set_login_item")) expect(calls[1][1]).toEqual({ enabled: true });
    expect(localStorage.getItem(AUTOSTART_DEFAULTED_KEY)).toBe(marker);
  });

  it("runs once per installation, and again after a failed try", async () => {
    native({ setFails: true });
    await ensureStartAtLoginDefault();
    restore();
    native();
    await ensureStartAtLoginDefault();
    await ensureStartAtLoginDefault();
    expect(calls.map((c) => c[0])).toEqual(["login_item_enabled", "set_login_item"]);
  });
});

describe("loginItemEnabled and setLoginItem", () => {
  it("reads false on failure and raises the error text", async () => {
    native({ readFails: true, setFails: true });
    expect(await loginItemEnabled()).toBe(false);
    await expect(setLoginItem(false)).rejects.toBe("the autostart folder is unknown");
    restore();
    native({ enabled: true });
    expect(await loginItemEnabled()).toBe(true);
    await setLoginItem(false);
    expect(calls[1]).toEqual(["set_login_item", { enabled: false }]);
  });
});
