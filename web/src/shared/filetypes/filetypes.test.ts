import { describe, expect, it } from "vitest";
import { FileTypeIcons, iconFor, kindText, nodeKey, type TypedNode } from "./index";

const file = (name: string, extra: Partial<TypedNode> = {}): TypedNode => ({ name, kind: "file", ...extra });
const dir = (name: string, extra: Partial<TypedNode> = {}): TypedNode => ({ name, kind: "directory", ...extra });
const tick = () => new Promise((r) => setTimeout(r, 0));

describe("node keys", () => {
  it.each([
    [dir("Edit.fcpbundle"), "fcpbundle"],
    [dir("Photos Library.PHOTOSLIBRARY"), "photoslibrary"],
    [dir("Shots.v2"), "/"],
    [file(".profile"), ""],
    [file("README"), ""],
    [file("Clip.MOV"), "mov"],
    [file("archive.tar.gz"), "gz"],
    [file("trailing."), ""],
    [file("A001C001.fccopy", { partialOf: "A001C001.R3D" }), "r3d"],
  ])("%o is keyed %s", (node, key) => expect(nodeKey(node)).toBe(key));
});

describe("glyphs and kinds", () => {
  const icon = { icon: "data:image/png;base64,AA==", kind: "QuickTime video" };
  it.each([
    [file("x.mov", { unreadable: true }), icon, { type: "glyph", glyph: "unreadable" }],
    [dir("Shots"), icon, { type: "folderIcon", url: icon.icon }],
    [dir("Edit.fcpbundle"), icon, { type: "icon", url: icon.icon }],
    [dir("Shots"), { icon: null, kind: null }, { type: "glyph", glyph: "folder" }],
    [file("a.heic"), undefined, { type: "glyph", glyph: "image" }],
    [file("part", { partialOf: "b.wav" }), undefined, { type: "glyph", glyph: "audio" }],
    [file("x.r3d"), { icon: null, kind: null }, { type: "glyph", glyph: "file" }],
  ])("%o shows %o", (node, info, shown) => expect(iconFor(node, info)).toEqual(shown));

  it.each([
    ["mov", { icon: null, kind: "QuickTime video" }, "QuickTime video"],
    ["/", undefined, "Folder"],
    ["r3d", { icon: null, kind: null }, "R3D file"],
    ["", undefined, "Document"],
  ])("kind of %s", (key, info, text) => expect(kindText(key, info)).toBe(text));
});

describe("batching", () => {
  function agent(fail = false) {
    const calls: string[][] = [];
    const call = async (_cmd: string, args: Record<string, unknown>) => {
      calls.push(args.keys as string[]);
      if (fail) throw new Error("no agent");
      return Object.fromEntries((args.keys as string[]).filter((k) => k !== "r3d").map((k) => [k, { icon: null, kind: k }]));
    };
    return { calls, call };
  }

  it("sends the asks of one task as one call and each key once", async () => {
    const a = agent();
    const t = new FileTypeIcons(a.call);
    const seen: number[] = [];
    t.subscribe((m) => seen.push(m.size));
    t.askFor([file("a.mov"), file("b.mov"), dir("x")]);
    t.ask(["r3d", "mov"]);
    await tick();
    expect(a.calls).toEqual([["mov", "/", "r3d"]]);
    expect(t.current().get("r3d")).toEqual({ icon: null, kind: null });
    expect(seen).toEqual([3]);
    t.askFor([file("c.mov")]);
    await tick();
    expect(a.calls.length).toBe(1);
    // Asks of a later task go out in a call of their own.
    t.ask(["jpg"]);
    await tick();
    expect(a.calls).toEqual([["mov", "/", "r3d"], ["jpg"]]);
  });

  it("asks again after a failed call", async () => {
    const a = agent(true);
    const t = new FileTypeIcons(a.call);
    t.ask(["mov"]);
    await tick();
    t.ask(["mov"]);
    await tick();
    expect(a.calls).toEqual([["mov"], ["mov"]]);
    expect(t.current().size).toBe(0);
  });
});
