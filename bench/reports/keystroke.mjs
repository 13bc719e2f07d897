// One keystroke in the report view of the real library page (headless agent, stand-in, seeded
// account) with a 150,000-character log tail attached, beside the same keystroke with "Include
// app log" off, "See what's sent" open; alternating, several pairs, the median of 20 keystrokes each. The time is that
// of the input event's handling, in which the view renders.
//   node bench/reports/keystroke.mjs [pairs]     (needs build/ with the agent)
import { appendFileSync, readdirSync, statSync } from "node:fs";
import { join, resolve } from "node:path";

const top = resolve(new URL(".", import.meta.url).pathname, "../..");
const { startStack } = await import(join(top, "tests/e2e/agent.mjs"));
const pairs = Number(process.argv[2] ?? 7);

function logFiles(dir) {
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) out.push(...logFiles(p));
    else if (e.name.endsWith(".log")) out.push(p);
  }
  return out;
}

const stack = await startStack();
try {
  const [log] = logFiles(stack.agent.home).sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs);
  const line = (i) => `2026-01-01T00:00:00Z INFO read /Volumes/Shoot ${i % 9}/A00${i % 7}/C0${i}.R3D for jo@example.com Bearer tok${i}`;
  appendFileSync(log, "\n" + Array.from({ length: 2000 }, (_, i) => line(i).padEnd(99, "x")).join("\n") + "\n");
  const page = stack.library.page;
  await page.evaluate(() => (window.location.hash = "#/report"));
  const view = page.getByTestId("view-report");
  await view.getByPlaceholder("What happened?").waitFor();
  const logLength = await page.evaluate(async () => (await window.fcShell.invoke("report_context")).logTail.length);
  const box = view.getByRole("checkbox", { name: "Include app log" });
  // With "See what's sent" open every keystroke also draws the whole report body.
  await view.getByRole("button", { name: "See what's sent" }).click();
  const sample = () => page.evaluate(() => {
    const el = document.querySelector("textarea");
    const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
    const times = [];
    for (let i = 0; i < 20; i++) {
      const t0 = performance.now();
      set.call(el, el.value + "a");
      el.dispatchEvent(new Event("input", { bubbles: true }));
      times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    return times[10];
  });
  const withLog = [];
  const without = [];
  for (let i = 0; i < pairs; i++) {
    await box.check();
    withLog.push(await sample());
    await box.uncheck();
    without.push(await sample());
  }
  const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
  const ratios = withLog.map((t, i) => t / without[i]);
  console.log(`log tail ${logLength} chars: keystroke with the log median ${median(withLog).toFixed(2)} ms [${Math.min(...withLog).toFixed(2)}–${Math.max(...withLog).toFixed(2)}], ` +
    `without ${median(without).toFixed(2)} ms; ratio median ${median(ratios).toFixed(2)} [${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)}] over ${pairs} pairs`);
} finally {
  await stack.stop();
}
