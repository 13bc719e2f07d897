// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from "vitest";
import {
  addOrUpdateSaved,
  cameraBrand,
  importFailureText,
  importFlow,
  linearLook,
  loadSaved,
  lookFields,
  mismatchNote,
  pickerOptions,
  removeSaved,
  removeSavedAndFile,
  resolvePick,
  SAVED_KEY,
  type BuiltinLut,
} from "./looks";

beforeEach(() => localStorage.clear());

const sony: BuiltinLut = { id: "b1", path: "/builtin/sony.cube", brand: "Sony", name: "Rec709", expects: "S-Log3/SGamut3" };

/** A scripted native side: the open dialog answers `chosen`, import fails for names in `bad`. */
function native(chosen: string[], bad: string[] = []) {
  const calls: [string, unknown][] = [];
  const c = async <T>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
    calls.push([cmd, args]);
    if (cmd === "plugin:dialog|open") return chosen as T;
    if (cmd === "import_lut") {
      const src = String(args!.src);
      if (bad.some((b) => src.endsWith(b))) throw "not a cube LUT";
      return { path: "/lib/luts/" + src.slice(src.lastIndexOf("/") + 1) } as T;
    }
    if (cmd === "remove_lut_file") return true as T;
    throw new Error("unexpected " + cmd);
  };
  return { c, calls };
}

describe("the saved looks", () => {
  it("imports each file, reports the second failing by name and keeps the first", async () => {
    const n = native(["/in/Show.cube", "/in/notes.txt"], ["notes.txt"]);
    const a = await importFlow(n.c);
    expect(a.saved.map((s) => [s.path, s.name, s.colorMode, s.sourcePath])).toEqual([
      ["/lib/luts/Show.cube", "Show.cube", "direct", "/in/Show.cube"],
    ]);
    expect(a.firstPath).toBe("/lib/luts/Show.cube");
    expect(importFailureText(a.failures)).toBe("Couldn't import: notes.txt: not a cube LUT");
    expect(n.calls[0][1]).toMatchObject({ options: { multiple: true, filters: [{ name: "Cube LUT", extensions: ["cube", "CUBE"] }] } });
  });
  it("a re-import does not duplicate and resets the mode", () => {
    addOrUpdateSaved({ path: "/lib/a.cube", name: "a.cube", colorMode: "input-aware", sourceColorSpace: "V-Log" });
    const list = addOrUpdateSaved({ path: "/lib/a.cube", name: " a.cube ", colorMode: "direct" });
    expect(list).toHaveLength(1);
    expect(list[0]).toMatchObject({ name: "a.cube", colorMode: "direct" });
    expect(list[0].sourceColorSpace).toBeUndefined();
  });
  it("removes by path even when two entries share an id", () => {
    addOrUpdateSaved({ path: "/lib/other.cube" });
    addOrUpdateSaved({ path: "/lib/Show_LUT_v1.cube", name: "Show_LUT_v1.cube" });
    removeSaved("/lib/other.cube");
    addOrUpdateSaved({ path: "/lib/Show_LUT_v2.cube", name: "Show_LUT_v2.cube" });
    const twins = loadSaved();
    expect(twins[0].id).toBe(twins[1].id);
    expect(removeSaved("/lib/Show_LUT_v1.cube").map((s) => s.path)).toEqual(["/lib/Show_LUT_v2.cube"]);
  });
  it("drops stored entries without a text path or with an unknown mode", () => {
    localStorage.setItem(
      SAVED_KEY,
      JSON.stringify([
        { id: "x", name: "n" },
        { id: "y", path: "/p.cube", name: "p", colorMode: "weird" },
        { id: "z", path: "/q.cube", name: "q", colorMode: "direct" },
      ]),
    );
    expect(loadSaved().map((s) => s.path)).toEqual(["/q.cube"]);
    localStorage.setItem(SAVED_KEY, "{broken");
    expect(loadSaved()).toEqual([]);
  });
  it("removing from the settings deletes the library copy, from the picker it does not", async () => {
    addOrUpdateSaved({ path: "/lib/a.cube" });
    addOrUpdateSaved({ path: "/lib/b.cube" });
    removeSaved("/lib/a.cube");
    const n = native([]);
    expect(await removeSavedAndFile("/lib/b.cube", n.c)).toEqual([]);
    expect(n.calls).toEqual([["remove_lut_file", { path: "/lib/b.cube" }]]);
  });
});

describe("the picker and picks", () => {
  it("shows a path neither saved nor built-in by its file name, and leaves out empty groups' content", () => {
    const saved = addOrUpdateSaved({ path: "/lib/Look.CUBE", name: "Look.CUBE", colorMode: "input-aware", sourceColorSpace: "C-Log3" });
    const o = pickerOptions("/old/Gone.cube", saved, []);
    expect(o.head).toEqual([
      { value: "", label: "None" },
      { value: "/old/Gone.cube", label: "Gone.cube" },
    ]);
    expect(o.builtIn).toEqual([]);
    expect(o.saved).toEqual([{ value: "/lib/Look.CUBE", label: "Look" }]);
    expect(pickerOptions(sony.path, saved, [sony]).builtIn).toEqual([{ value: sony.path, label: "Sony · Rec709" }]);
  });
  it.each([
    ["a built-in is always direct", sony.path, { lutPath: sony.path, colorMode: "direct" }],
    [
      "a saved look keeps its mode and space",
      "/lib/s.cube",
      { lutPath: "/lib/s.cube", colorMode: "input-aware", sourceColorSpace: "V-Log" },
    ],
    ["another path is direct", "/x.cube", { lutPath: "/x.cube", colorMode: "direct" }],
    ["None", "", { lutPath: "", colorMode: "direct" }],
  ])("%s", (_n, path, look) => {
    const saved = addOrUpdateSaved({ path: "/lib/s.cube", colorMode: "input-aware", sourceColorSpace: "V-Log" });
    expect(resolvePick(path, saved, [sony])).toEqual(look);
  });
  it("Linear without a space takes the first space and the rec709 mode", () => {
    expect(linearLook({ lutPath: "/a", colorMode: "direct" })).toEqual({
      lutPath: "/a",
      colorMode: "input-aware-rec709",
      sourceColorSpace: "S-Log3/SGamut3",
    });
    expect(linearLook({ lutPath: "/a", colorMode: "input-aware", sourceColorSpace: "V-Log" }).sourceColorSpace).toBe("V-Log");
  });
  it("sends nulls without a look", () => {
    expect(lookFields({ lutPath: "", cdlPath: "" })).toEqual({ lutPath: null, cdlPath: null, colorMode: null, sourceColorSpace: null });
  });
});

describe("the camera-mismatch note", () => {
  it.each([
    ["ARRI ALEXA Mini LF", "ARRI"],
    ["Sony FX6", "Sony"],
    ["RED", "RED"],
    ["red komodo", "RED"],
    ["Shredder 3000", null],
    ["Canon EOS C70", "Canon"],
    ["Blackmagic Pocket Cinema Camera 6K", "Blackmagic"],
    ["", null],
  ])("%j is %j", (text, brand) => expect(cameraBrand(text)).toBe(brand));
  it("names the one camera, or the others of several, and nothing for the same maker", () => {
    expect(mismatchNote(sony, ["ALEXA 35"])).toBe("This LUT is made for Sony footage. This clip was shot on ARRI.");
    expect(mismatchNote(sony, ["ALEXA 35", "RED V-Raptor", "Sony Venice"])).toBe(
      "This LUT is made for Sony footage. These clips include ARRI and RED.",
    );
    expect(mismatchNote(sony, ["Sony Venice 2"])).toBeNull();
    expect(mismatchNote({ expects: "Rec.709" }, ["ALEXA"])).toBeNull();
    expect(mismatchNote(sony, [null, "Unknown cam"])).toBeNull();
  });
});
