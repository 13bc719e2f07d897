import { describe, expect, it } from "vitest";
import { quadtree } from "d3-quadtree";
import { type Category, mapBytes } from "./types";
import { type Bubble, type Cluster, type Grouping, ZOOM_MAX, ZOOM_MIN } from "./layout";
import { type ClickAction, type MapThing, clickAction, hoverText, menuPath, thingAt, toLayout, wheelZoom, zoomAbout } from "./hitTest";

const bubble = (path: string, x: number, y: number, r: number, size: number, category: Category, cluster: string): Bubble => ({
  path,
  name: path.slice(path.lastIndexOf("/") + 1),
  folder: path.slice(0, path.lastIndexOf("/")),
  size,
  category,
  r,
  cluster,
  x,
  y,
});
const cluster = (path: string, bubbles: Bubble[], over: Partial<Cluster> = {}): Cluster => ({
  path,
  name: path.slice(path.lastIndexOf("/") + 1),
  bytes: bubbles.reduce((n, b) => n + b.size, 0),
  count: bubbles.length,
  x: 0,
  y: 0,
  halo: 0,
  space: 0,
  f: 1,
  bubbles,
  folded: null,
  specks: [],
  dominant: "video",
  system: false,
  loose: false,
  ...over,
});

// a folder with two files (its settled halo: centre 115,100, radius 37) and folded files whose
// dust reaches 60 out, and the loose files' cluster with one file (halo radius 18 at 400,100)
const big = bubble("Home/a/x.mov", 100, 100, 10, 900, "video", "Home/a");
const small = bubble("Home/a/y.jpg", 130, 100, 4, 50, "image", "Home/a");
const lone = bubble("Home/top.wav", 400, 100, 6, 30, "audio", "Home/");
const folder = cluster("Home/a", [big, small], { space: 60, folded: { count: 1200, bytes: 4000 } });
const loose = cluster("Home/", [lone], { loose: true });
const clusters = [folder, loose];
const hits = quadtree<Bubble>()
  .x((b) => b.x)
  .y((b) => b.y)
  .addAll([big, small, lone]);
const at = (x: number, y: number) => thingAt(hits, 10, clusters, x, y);

describe("what the pointer is over on the map", () => {
  it.each([
    ["a bubble's centre", 100, 100, big.path, folder.path],
    ["just inside a bubble's edge", 109.9, 100, big.path, folder.path],
    ["a small bubble beside a large one", 131, 101, small.path, folder.path],
    ["a loose file", 400, 104, lone.path, loose.path],
    ["the halo between bubbles", 122, 100, null, folder.path],
    ["the folded files' dust beyond the halo", 115, 150, null, folder.path],
    ["beyond the dust", 115, 161, null, null],
    ["the loose files' halo (it has none to hit)", 400, 114, null, null],
    ["the empty map", 700, 400, null, null],
  ])("%s", (_, x, y, bubblePath, clusterPath) => {
    const t = at(x, y);
    expect(t.bubble?.path ?? null).toBe(bubblePath);
    expect(t.cluster?.path ?? null).toBe(clusterPath);
  });

  it("tells a file's folder below the root and size, a folder's size, files and folded ones", () => {
    expect(hoverText(at(100, 100))).toBe(`x.mov /a · ${mapBytes(900)}`);
    expect(hoverText(at(400, 100))).toBe(`top.wav / · ${mapBytes(30)}`);
    expect(hoverText(at(122, 100))).toBe(`a ${mapBytes(950)} · 2 files · 2 drawn, 1,200 in dust`);
    expect(hoverText({ cluster: cluster("Home/b", [small]) })).toBe(`b ${mapBytes(50)} · 1 file`);
    expect(hoverText({})).toBeNull();
  });

  it("turns a screen point into the layout's and back under any view", () => {
    const v = { x: 40, y: -20, k: 2.5 };
    const p = toLayout({ left: 10, top: 30 }, v, { clientX: 260, clientY: 180 });
    expect(p).toEqual({ sx: 250, sy: 150, x: 84, y: 68 });
    expect(p.x * v.k + v.x).toBe(p.sx);
  });
});

describe("what a click and a right-click on the map do", () => {
  const onBig: MapThing = { bubble: big, cluster: folder };
  const stage = (grouping: Grouping, filter: Category[] | null, k = 1) => ({
    k,
    w: 800,
    h: 500,
    grouping,
    filter: filter && new Set(filter),
  });
  it.each<[string, MapThing, ReturnType<typeof stage>, ClickAction]>([
    ["a file of a type cluster drawn small opens the cluster", onBig, stage("type", null), { kind: "open", cluster: folder }],
    ["…also with other types filtered beside it", onBig, stage("type", ["video", "image"]), { kind: "open", cluster: folder }],
    ["…but selects the file once its type alone is filtered", onBig, stage("type", ["video"]), { kind: "select", path: big.path }],
    ["a file of a type cluster zoomed large is selected", onBig, stage("type", null, 4), { kind: "select", path: big.path }],
    ["a file in folder grouping is selected", onBig, stage("folder", null), { kind: "select", path: big.path }],
    ["a halo opens its cluster", { cluster: folder }, stage("folder", null), { kind: "open", cluster: folder }],
    ["the background steps back", {}, stage("type", ["video"]), { kind: "background" }],
  ])("%s", (_, thing, s, want) => expect(clickAction(thing, s)).toEqual(want));

  it.each<[string, MapThing, Grouping, string | null]>([
    ["a file, in type grouping", { bubble: big, cluster: folder }, "type", big.path],
    ["a file, in folder grouping", { bubble: lone, cluster: loose }, "folder", lone.path],
    ["a folder's halo in folder grouping", { cluster: folder }, "folder", folder.path],
    ["a type's halo", { cluster: folder }, "type", null],
    ["the loose files' cluster", { cluster: loose }, "folder", null],
    ["the background", {}, "folder", null],
  ])("the menu is offered for %s", (_, thing, grouping, want) => expect(menuPath(thing, grouping)).toBe(want));
});

describe("zooming the map", () => {
  const v = { x: 30, y: 12, k: 1.5 };
  const layoutAt = (view: typeof v, sx: number, sy: number) => ({ x: (sx - view.x) / view.k, y: (sy - view.y) / view.k });

  it.each([
    ["in", -120],
    ["out", 200],
  ])("the wheel zooms %s about the pointer, which keeps its layout point", (_, deltaY) => {
    const p = toLayout({ left: 0, top: 0 }, v, { clientX: 300, clientY: 200 });
    const next = wheelZoom(v, p, deltaY);
    expect(next.k > v.k).toBe(deltaY < 0);
    expect(layoutAt(next, 300, 200).x).toBeCloseTo(p.x, 9);
    expect(layoutAt(next, 300, 200).y).toBeCloseTo(p.y, 9);
  });

  it.each([
    [
      "the wheel",
      (view: typeof v) => wheelZoom(view, toLayout({ left: 0, top: 0 }, view, { clientX: 300, clientY: 200 }), -50_000),
      ZOOM_MAX,
    ],
    [
      "the wheel",
      (view: typeof v) => wheelZoom(view, toLayout({ left: 0, top: 0 }, view, { clientX: 300, clientY: 200 }), 50_000),
      ZOOM_MIN,
    ],
    ["a zoom button", (view: typeof v) => zoomAbout(view, 400, 250, 1000), ZOOM_MAX],
    ["a zoom button", (view: typeof v) => zoomAbout(view, 400, 250, 0.001), ZOOM_MIN],
  ])("%s stops at the zoom's bounds (%#)", (_, zoom, bound) => expect(zoom(v).k).toBe(bound));

  it("a zoom button zooms about the map's centre", () => {
    const before = layoutAt(v, 400, 250);
    const next = zoomAbout(v, 400, 250, 1.4);
    expect(next.k).toBeCloseTo(2.1, 9);
    expect(layoutAt(next, 400, 250).x).toBeCloseTo(before.x, 9);
    expect(layoutAt(next, 400, 250).y).toBeCloseTo(before.y, 9);
  });
});
