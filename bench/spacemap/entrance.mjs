// The real space map component mounted in headless Chromium on a generated 1,000,000-node tree,
// whole and as its folded view (at most 100 files listed per folder, the rest summarised by
// extension): the page's main-thread work per drawn frame during the entrance (95th percentile,
// longest and the number of frames, from Chrome's own trace), then, once the level has settled,
// the drawn frames per second of the idle animation and the mean and shortest interval between
// them. Several runs, each on a fresh page, and the median of each figure.
//   node bench/spacemap/entrance.mjs [nodes] [runs] [whole|folded|both] [revision]
// With a revision (e.g. main), its space map is built beside this one and the two are run in
// turn, this one first in each pair; the median ratio (this ÷ that) and its range are printed
// for the work per frame and the idle interval.
//
// A drawn frame is one paint of the map's canvas (each starts with a clear of it), or of a canvas
// a worker was handed to draw the map on (one whose control was transferred to it, not one the
// worker made for itself): the workers' paints and frame loops are told to the page over a
// broadcast channel with their times. A frame's work is the page's main-thread tasks that
// started after the previous drawn frame up to its own. The entrance runs from the start of its
// simulation worker to the last turn of its frame loop ("tick", on the page or in a worker; 200
// steps shown at 60 per second take 3.33 s when the frames keep up); idle is the 3 s from 1.5 s
// after that (past the refit of the settled level).
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, relative, resolve } from "node:path";
import { openBenchPage } from "../page.mjs";

const top = resolve(new URL(".", import.meta.url).pathname, "../..");
const nodes = Number(process.argv[2] ?? 1_000_000);
const runs = Number(process.argv[3] ?? 5);
const kinds = (process.argv[4] ?? "both") === "both" ? ["whole", "folded"] : [process.argv[4]];
const against = process.argv[5] ?? null;
const work = mkdtempSync(join(tmpdir(), "fc-spacemap-entrance-"));
const IDLE_FROM = 1500;
const IDLE_MS = 3000;

// ---- in each worker, before its own code: its paints of a canvas handed to it and its frame loop's turns ----
// (paints within a frame go out with it, in one message, so that telling them costs the page one task a frame)
const WORKER_HOOK = `(() => {
  const channel = new BroadcastChannel("fc-bench-frames");
  const clock = () => performance.timeOrigin + performance.now();
  let frame = null;
  let inFrame = null;
  const told = (paint) => (inFrame ? inFrame.paints.push(paint) : channel.postMessage({ paints: [paint], tick: null }));
  if (typeof OffscreenCanvas !== "undefined") {
    const made = new WeakSet();
    const Made = OffscreenCanvas;
    self.OffscreenCanvas = class extends Made {
      constructor(...a) {
        super(...a);
        made.add(this);
      }
    };
    const proto = OffscreenCanvasRenderingContext2D.prototype;
    const clear = proto.clearRect;
    proto.clearRect = function (...a) {
      if (!made.has(this.canvas)) told({ at: clock(), frame: frame ?? clock() });
      return clear.apply(this, a);
    };
  }
  if (typeof self.requestAnimationFrame === "function") {
    const raf = self.requestAnimationFrame.bind(self);
    self.requestAnimationFrame = (cb) => raf((t) => {
      frame = performance.timeOrigin + t;
      inFrame = { paints: [], tick: cb.name.startsWith("tick") ? clock() : null };
      try {
        cb(t);
      } finally {
        if (inFrame.paints.length || inFrame.tick !== null) channel.postMessage(inFrame);
        inFrame = null;
      }
    });
  }
})();
`;

// ---- the page: the component, the tree generator and the fold, built by Vite as the app is ----
const web = join(top, "web");
const req = createRequire(join(web, "package.json"));
const { build } = await import(req.resolve("vite"));
const react = (await import(req.resolve("@vitejs/plugin-react"))).default;

/** Builds the page around the space map of `webSrc` (a copy of web/src) into `work/<name>`; answers the folder and its styles. */
async function buildPage(name, webSrc) {
const src = join(work, name + "-src");
mkdirSync(src);
const spaceMap = relative(src, join(webSrc, "shared/spacemap/SpaceMap.tsx"));
writeFileSync(join(src, "entrance.js"), `
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { SpaceMap } from "${spaceMap}";

// every paint of the map's canvas starts with a clear of it
const clear = CanvasRenderingContext2D.prototype.clearRect;
window.paints = [];
// and the frame it belongs to (its animation frame's time)
window.frameTimes = [];
CanvasRenderingContext2D.prototype.clearRect = function (...a) {
  if (this.canvas.dataset.testid === "space-map-canvas") {
    window.paints.push(performance.now());
    window.frameTimes.push(window.frameAt);
  }
  return clear.apply(this, a);
};
// the entrance begins when its simulation worker is started (marked in the trace, which ties the
// page's clock to the trace's) and runs until its own frame loop ("tick") last runs
const raf = window.requestAnimationFrame;
window.requestAnimationFrame = (cb) => raf((t) => {
  window.frameAt = t;
  if (cb.name.startsWith("tick")) window.tickAt = performance.now();
  cb(t);
});
// every worker first runs the hook that tells its paints and frame loop's turns; the simulation's start marks the entrance
const Base = window.Worker;
const hook = new URL("worker-hook.js", location.href).href;
window.Worker = class extends Base {
  constructor(url, opts) {
    const real = new URL(url, location.href).href;
    const module = opts?.type === "module";
    const text = module ? \`import \${JSON.stringify(hook)};\\nimport \${JSON.stringify(real)};\\n\` : \`importScripts(\${JSON.stringify(hook)}, \${JSON.stringify(real)});\\n\`;
    super(URL.createObjectURL(new Blob([text], { type: "text/javascript" })), opts);
    if (real.includes("sim.worker")) {
      window.entranceAt = performance.now();
      performance.mark("fc-entrance");
    }
  }
};
new BroadcastChannel("fc-bench-frames").onmessage = (e) => {
  for (const p of e.data.paints) {
    window.paints.push(p.at - performance.timeOrigin);
    window.frameTimes.push(p.frame - performance.timeOrigin);
  }
  if (e.data.tick !== null) window.tickAt = e.data.tick - performance.timeOrigin;
};

// ${nodes.toLocaleString("en")} nodes: projects of 20 folders, each folder with 20 to 3,000 files of skewed sizes
function generate(n) {
  let seed = 11;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  const exts = ["mov", "braw", "wav", "jpg", "pdf", "zip", "db", "ttf", "txt", "prproj", "mxf", "png"];
  let made = 1;
  const root = { name: "Home", kind: "directory", children: [] };
  for (let a = 0; made < n; a++) {
    const p = { name: "Project" + a, kind: "directory", children: [] };
    root.children.push(p);
    made++;
    for (let b = 0; b < 20 && made < n; b++) {
      const d = { name: "Folder" + b, kind: "directory", children: [] };
      p.children.push(d);
      made++;
      const files = 20 + Math.floor(rnd() ** 2 * 2980);
      for (let c = 0; c < files && made < n; c++, made++)
        d.children.push({ name: "f" + a + "_" + b + "_" + c + "." + exts[Math.floor(rnd() * exts.length)], kind: "file", size: Math.floor(rnd() ** 3 * 4e9), lastModified: 1.7e12 });
    }
  }
  return root;
}
// the folded view: a folder with more than 100 files lists its 100 largest (earlier first on
// equal sizes) and sums up the rest per extension
function fold(node) {
  if (node.kind !== "directory") return node;
  const files = [];
  const children = [];
  for (const c of node.children) (c.kind === "file" ? files : children).push(c);
  const out = { name: node.name, kind: "directory", children: children.map(fold) };
  if (files.length <= 100) {
    out.children.push(...files);
    return out;
  }
  const ranked = files.map((f, i) => [f, i]).sort((x, y) => (y[0].size ?? 0) - (x[0].size ?? 0) || x[1] - y[1]);
  const kept = new Set(ranked.slice(0, 100).map((r) => r[0]));
  const byExt = {};
  let count = 0;
  let bytes = 0;
  for (const f of files) {
    if (kept.has(f)) continue;
    const dot = f.name.lastIndexOf(".");
    const ext = dot > 0 && dot < f.name.length - 1 ? f.name.slice(dot + 1).toLowerCase() : "";
    const e = (byExt[ext] ??= [0, 0]);
    e[0]++;
    e[1] += f.size ?? 0;
    count++;
    bytes += f.size ?? 0;
  }
  out.children.push(...files.filter((f) => kept.has(f)));
  out.folded = { count, bytes, byExt };
  return out;
}
let fileCount = 0;
window.prepare = (kind) => {
  const whole = generate(${nodes});
  window.tree = kind === "folded" ? fold(whole) : whole;
  let listed = 0;
  const walk = (n) => { if (n.kind === "file") listed++; else n.children.forEach(walk); };
  walk(window.tree);
  return listed;
};
window.mount = () => {
  createRoot(document.getElementById("root")).render(createElement(SpaceMap, {
    tree: window.tree, mountPoint: null, searchText: "", loadFolder: async () => [], search: null, capacity: null,
  }));
};
`);
// a copy of another revision lies outside web/: its packages are looked up from web/ as the app's are
const fromWeb = {
  name: "fc-bench-packages",
  async resolveId(source, importer, options) {
    if (!importer || !importer.startsWith(work) || source.startsWith(".") || source.startsWith("/") || source.startsWith("\0")) return null;
    return this.resolve(source, join(web, "src/shared/spacemap/SpaceMap.tsx"), { ...options, skipSelf: true });
  },
};
await build({
  configFile: false, root: src, base: "./", logLevel: "error", plugins: [fromWeb, react()], worker: { plugins: () => [fromWeb] },
  resolve: { alias: [{ find: "react-dom", replacement: join(web, "node_modules/react-dom") }, { find: "react", replacement: join(web, "node_modules/react") }] },
  server: { fs: { allow: [top, work] } },
  build: {
    outDir: join(work, name), assetsDir: "", emptyOutDir: true, minify: false,
    rollupOptions: { input: join(src, "entrance.js"), output: { entryFileNames: "entrance.js" } },
  },
});
// the harness serves the work folder's files flat, beside a blank page: the page is made on that
// blank page, its styles inlined and the bundle loaded as a module
const dist = join(work, name);
writeFileSync(join(dist, "worker-hook.js"), WORKER_HOOK);
return { dist, css: readdirSync(dist).filter((f) => f.endsWith(".css")).map((f) => readFileSync(join(dist, f), "utf8")).join("\n") };
}

const sides = [{ label: "this", ...(await buildPage("this", join(web, "src"))) }];
if (against) {
  const copy = join(work, "against");
  mkdirSync(copy);
  execFileSync("sh", ["-c", 'git -C "$1" archive "$2" web/src | tar -x -C "$3"', "sh", top, against, copy]);
  sides.push({ label: against, ...(await buildPage("that", join(copy, "web/src"))) });
}

// ---- one run: a fresh page, the tree made, then the mount traced from the first task to idle ----
async function run(kind, { dist, css }) {
  const { page, base, close } = await openBenchPage(dist, []);
  try {
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.evaluate(() => {
      document.body.innerHTML = '<div id="root"></div>';
    });
    await page.addStyleTag({ content: "html,body{margin:0;background:#0b1220}#root{width:100vw;height:100vh}\n" + css });
    await page.addScriptTag({ url: base + "/entrance.js", type: "module" });
    await page.waitForFunction(() => typeof window.prepare === "function");
    await page.bringToFront();
    const listed = await page.evaluate((k) => window.prepare(k), kind);
    const browser = page.context().browser();
    await browser.startTracing(page, { categories: ["toplevel", "blink.user_timing", "__metadata"] });
    let facts;
    try {
      await page.evaluate(() => window.mount());
      await page.waitForFunction(() => window.entranceAt !== undefined, null, { timeout: 120_000, polling: 50 });
      await page.waitForFunction(() => window.tickAt !== undefined && performance.now() - window.tickAt > 500, null, { timeout: 120_000, polling: 100 });
      await page.waitForTimeout(IDLE_FROM + IDLE_MS);
      facts = await page.evaluate(() => ({ focused: document.hasFocus(), at: window.entranceAt, end: window.tickAt, paints: window.paints, frameTimes: window.frameTimes }));
    } finally {
      var buf = await browser.stopTracing();
    }
    const trace = JSON.parse(buf.toString("utf8"));
    const events = Array.isArray(trace) ? trace : trace.traceEvents ?? [];
    const mains = new Set(events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`));
    const onMain = (e) => mains.has(`${e.pid}:${e.tid}`);
    const mark = events.find((e) => e.name === "fc-entrance" && onMain(e));
    if (!mark) throw new Error("no entrance in the trace");
    // page times on the trace's clock
    const shift = mark.ts / 1000 - facts.at;
    const start = facts.at + shift;
    const end = facts.end + shift;
    // the page's paints and the workers' in order of time, each with its frame's time
    const order = facts.paints.map((p, i) => i).sort((a, b) => facts.paints[a] - facts.paints[b]);
    facts.frameTimes = order.map((i) => facts.frameTimes[i]);
    const paints = order.map((i) => facts.paints[i] + shift);
    const tasks = events.filter((e) => e.ph === "X" && onMain(e) && (e.name === "RunTask" || e.name === "ThreadControllerImpl::RunTask"))
      .map((e) => ({ at: e.ts / 1000, ms: (e.dur ?? 0) / 1000 })).sort((a, b) => a.at - b.at)
      // a task within another (a nested loop, or both names for one task) is counted once, in the outer one
      .filter(function (t) { const outer = t.at >= this.end; if (outer) this.end = t.at + t.ms; return outer; }, { end: -Infinity });
    // per drawn frame of the entrance: the tasks that started after the previous paint, up to this one
    const frames = [];
    let prev = start;
    let t = 0;
    while (t < tasks.length && tasks[t].at < start) t++;
    for (const p of paints) {
      if (p < start) continue;
      if (p > end) break;
      let ms = 0;
      for (; t < tasks.length && tasks[t].at <= p; t++) if (tasks[t].at > prev) ms += tasks[t].ms;
      frames.push(ms);
      prev = p;
    }
    const inIdle = (p) => p >= end + IDLE_FROM && p < end + IDLE_FROM + IDLE_MS;
    const idle = paints.filter(inIdle);
    const gaps = idle.slice(1).map((p, i) => p - idle[i]);
    // the same paints by their frames' times, which do not move with the moment in its frame a paint ran
    const idleFrames = facts.frameTimes.filter((_, i) => inIdle(paints[i]));
    const frameGaps = idleFrames.slice(1).map((p, i) => p - idleFrames[i]);
    const sorted = [...frames].sort((a, b) => a - b);
    return {
      listed, focused: facts.focused, frames: frames.length, entranceMs: end - start,
      p95: sorted.length ? sorted[Math.min(sorted.length - 1, Math.ceil(0.95 * sorted.length) - 1)] : NaN,
      max: sorted.length ? sorted[sorted.length - 1] : NaN,
      over50: frames.filter((f) => f > 50).length,
      fps: idle.length / (IDLE_MS / 1000),
      meanGap: gaps.length ? gaps.reduce((s, g) => s + g, 0) / gaps.length : NaN,
      minGap: gaps.length ? Math.min(...gaps) : NaN,
      minFrameGap: frameGaps.length ? Math.min(...frameGaps) : NaN,
    };
  } finally {
    await close();
  }
}

const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : "–");
console.log(`tree of ${nodes.toLocaleString("en")} nodes; idle measured over ${IDLE_MS / 1000} s from ${IDLE_FROM / 1000} s after the entrance`);
const all = new Map(sides.map((s) => [s.label, { whole: [], folded: [] }]));
for (let i = 0; i < runs; i++) {
  for (const kind of kinds) {
    for (const side of sides) {
      const r = await run(kind, side);
      all.get(side.label)[kind].push(r);
      console.log(`run ${i + 1} ${side.label.padEnd(5)} ${kind.padEnd(6)} (${r.listed.toLocaleString("en")} files listed${r.focused ? "" : ", window without focus"}): entrance ${(r.entranceMs / 1000).toFixed(2)} s, ${r.frames} drawn frames, work per frame p95 ${f1(r.p95)} ms, max ${f1(r.max)} ms, ${r.over50} over 50 ms; idle ${f1(r.fps)} drawn frames/s, mean interval ${f1(r.meanGap)} ms, shortest ${f1(r.minGap)} ms between paints, ${f1(r.minFrameGap)} ms between their frames`);
    }
  }
}
for (const kind of kinds) {
  for (const side of sides) {
    const rs = all.get(side.label)[kind];
    const m = (k) => med(rs.map((r) => r[k]));
    console.log(`median ${side.label.padEnd(5)} ${kind.padEnd(6)}: entrance ${(m("entranceMs") / 1000).toFixed(2)} s, ${m("frames")} drawn frames, work per frame p95 ${f1(m("p95"))} ms (target 8), max ${f1(m("max"))} ms (target 50); idle ${f1(m("fps"))} drawn frames/s, mean interval ${f1(m("meanGap"))} ms, shortest ${f1(m("minGap"))} ms between paints, ${f1(m("minFrameGap"))} ms between their frames (target at least 33)`);
  }
  if (sides.length === 2) {
    const [a, b] = sides.map((s) => all.get(s.label)[kind]);
    const ratio = (k) => {
      const rs = a.map((r, i) => r[k] / b[i][k]).filter(Number.isFinite);
      return rs.length ? `${med(rs).toFixed(2)} (${Math.min(...rs).toFixed(2)}–${Math.max(...rs).toFixed(2)})` : "–";
    };
    console.log(`ratio this ÷ ${against} ${kind.padEnd(6)} over ${a.length} pairs: work per frame p95 ${ratio("p95")}, max ${ratio("max")}; idle mean interval ${ratio("meanGap")}`);
  }
}
rmSync(work, { recursive: true, force: true });
