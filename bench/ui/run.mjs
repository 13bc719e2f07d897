// The pages' look against main's, side by side in one run: each round runs one sample of each
// build (alternating which goes first) and the medians are compared. Prints the popover's first
// contentful paint, the library's route switch, the layout shift while the drive list loads (and
// the first time the library opens for a user in no team), and
// each page's CSS and icons gzipped, with what this branch adds to main's.
//   node bench/ui/run.mjs <main checkout> [rounds]
// The main checkout is built as this one is (scripts/build there), e.g.
//   git -C /work/main worktree add --detach /work/wt/ui-base main && (cd /work/wt/ui-base && scripts/setup && scripts/build)
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join, resolve } from "node:path";
import { pageSizes } from "./sizes.mjs";

const top = resolve(new URL(".", import.meta.url).pathname, "../..");
const base = resolve(process.argv[2] ?? "");
const rounds = Number(process.argv[3] ?? 5);
if (!process.argv[2] || !existsSync(join(base, "build/bin/fennel-crag"))) {
  console.error("usage: node bench/ui/run.mjs <main checkout, built> [rounds]");
  process.exit(2);
}
const builds = { main: base, branch: top };

function sample(checkout) {
  const out = execFileSync(process.execPath, [join(top, "bench/ui/sample.mjs")], {
    env: { ...process.env, FC_BIN_DIR: join(checkout, "build/bin"), FC_BENCH_TOP: checkout }, encoding: "utf8", stdio: ["ignore", "pipe", "inherit"], timeout: 180_000,
  });
  return JSON.parse(out.trim().split("\n").pop());
}
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const got = { main: [], branch: [] };
for (let r = 0; r < rounds; r++) {
  const order = r % 2 ? ["branch", "main"] : ["main", "branch"];
  for (const name of order) got[name].push(sample(builds[name]));
  process.stderr.write(`round ${r + 1}/${rounds}\n`);
}
const fcp = Object.fromEntries(Object.entries(got).map(([k, v]) => [k, median(v.map((s) => s.fcp))]));
const sw = Object.fromEntries(Object.entries(got).map(([k, v]) => [k, median(v.map((s) => median(s.switches)))]));
const cls = Object.fromEntries(Object.entries(got).map(([k, v]) => [k, Math.max(...v.map((s) => s.cls))]));
const firstCls = Object.fromEntries(Object.entries(got).map(([k, v]) => [k, Math.max(...v.map((s) => s.firstCls))]));
const pct = (a, b) => `${(((a - b) / b) * 100).toFixed(1)} %`;
console.log(`popover first contentful paint, median of ${rounds}: main ${fcp.main.toFixed(1)} ms, branch ${fcp.branch.toFixed(1)} ms (${pct(fcp.branch, fcp.main)}; limit +10 %) ${fcp.branch <= fcp.main * 1.1 ? "ok" : "SLOWER"}`);
console.log(`library route switch, median of ${rounds} rounds × 6 routes: main ${sw.main.toFixed(1)} ms, branch ${sw.branch.toFixed(1)} ms (${pct(sw.branch, sw.main)}; limit +10 %) ${sw.branch <= sw.main * 1.1 ? "ok" : "SLOWER"}`);
console.log(`layout shift while the drive list loads, worst of ${rounds}: main ${cls.main.toFixed(4)}, branch ${cls.branch.toFixed(4)} ${cls.branch === 0 ? "ok" : "SHIFTS"}`);
console.log(`layout shift the first time the library opens for a user in no team, worst of ${rounds}: main ${firstCls.main.toFixed(4)}, branch ${firstCls.branch.toFixed(4)} ${firstCls.branch === 0 ? "ok" : "SHIFTS"}`);

const sizes = { main: pageSizes(join(base, "web")), branch: pageSizes(join(top, "web")) };
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
for (const page of ["index", "library"]) {
  const m = sizes.main[page];
  const b = sizes.branch[page];
  const added = b.css + b.icons - (m.css + m.icons);
  console.log(`${page === "index" ? "popover" : "library"} page CSS + icons gzipped: main ${kb(m.css)} + ${kb(m.icons)}, branch ${kb(b.css)} + ${kb(b.icons)}; added ${kb(added)} (limit 60 KB) ${added <= 60 * 1024 ? "ok" : "TOO BIG"}`);
}
