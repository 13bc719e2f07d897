import { describe, expect, it } from "vitest";
import { buildHash, hashOfNavigation, parseHash, resolveRoute } from "./router";

const route = (hash: string) => resolveRoute(parseHash(hash));

describe("the library router", () => {
  it.each([
    ["#/drive/d1/previews", { view: "previews", tab: "files", driveId: "d1" }],
    ["#/drive/d1/stills?sel=A001%2FC002.mov", { view: "stills", tab: "files", driveId: "d1", sel: "A001/C002.mov" }],
    ["#/drive/d1", { view: "details", tab: "files", driveId: "d1", mhl: false, ship: false, damaged: false }],
    [
      "#/drive/d1/backups?mhl=1&ship=0&damaged=1&find=x",
      { view: "details", tab: "backups", driveId: "d1", find: "x", mhl: true, ship: false, damaged: true },
    ],
    ["#/drive/d1/bogus", { view: "details", tab: "files", driveId: "d1" }],
    ["#/local/vol%201?path=%2FUsers&scan=s9", { view: "local", tab: "files", volumeKey: "vol 1", path: "/Users", scanId: "s9" }],
    ["#/local/v", { view: "local", path: "" }],
    ["#/setup?mount=%2FVolumes%2FA%20B", { view: "setup", mount: "/Volumes/A B" }],
    ["#/setup", { view: "setup", mount: "" }],
    ["#/scan/checkin?from=popover", { view: "scan", scanMode: "checkin", from: "popover" }],
    ["#/scan/teleport", { view: "overview", tab: "files" }],
    ["#/report?crash=1", { view: "report", crash: true, error: false }],
    ["#/import/sheet", { view: "import", importKind: "sheet" }],
    ["#/import/whatever?file=%2Ftmp%2Fa.cdm", { view: "import", importKind: "catalog", importFile: "/tmp/a.cdm" }],
    ["#/labels?drive=d2", { view: "labels", driveId: "d2" }],
    ["#/connections", { view: "connections" }],
    ["#/search", { view: "search" }],
    ["#/home", { view: "home" }],
    ["", { view: "overview", tab: "files" }],
    ["#/", { view: "overview", tab: "files" }],
    ["#/?track=T1", { view: "overview", track: "T1" }],
    ["#/nowhere/at/all", { view: "overview" }],
  ])("%s", (hash, expected) => expect(route(hash)).toMatchObject(expected));

  it("decodes segments, keys and values, keeping malformed escapes raw", () => {
    expect(parseHash("#/drive/%E0%A4%A/x%20y?a%ZZ=1%&flag&k=%41")).toEqual({
      segments: ["drive", "%E0%A4%A", "x y"],
      query: { "a%ZZ": "1%", flag: "", k: "A" },
    });
    expect(parseHash("drive//d1/")).toEqual({ segments: ["drive", "d1"], query: {} });
  });

  it.each(["settings", "/settings", "#/settings"])("navigating to %s lands on the settings page", (payload) => {
    const hash = hashOfNavigation(payload);
    expect(hash).toBe("#/settings");
    expect(route(hash).view).toBe("settings");
  });

  it("navigates to the overview without a route", () => {
    expect(hashOfNavigation(null)).toBe("#/");
  });

  it("builds hashes, leaving out empty query entries", () => {
    expect(buildHash(["drive", "a b"], { sel: "", find: "x" })).toBe("#/drive/a%20b?find=x");
    expect(buildHash(["local", "v/1"], { path: "/a&b", scan: null })).toBe("#/local/v%2F1?path=%2Fa%26b");
    expect(buildHash([])).toBe("#/");
    const built = buildHash(["drive", "d 1", "custody"], { sel: "A/B?.mov" });
    expect(route(built)).toMatchObject({ view: "details", driveId: "d 1", tab: "custody", sel: "A/B?.mov" });
  });
});
