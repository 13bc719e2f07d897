// The page's main-thread tasks while a piece of work runs, from Chrome's own trace: the longest
// task and how many ran over a limit. Used by the search and space map benchmarks.
/**
 * Runs `work` (an async function) with Chrome tracing the page and answers
 * {value, longest (ms), over (tasks longer than `limitMs`), tasks}.
 */
export async function tracedTasks(page, work, limitMs = 20) {
  const browser = page.context().browser();
  await browser.startTracing(page, { categories: ["toplevel", "__metadata"] });
  let value;
  try {
    value = await work();
  } finally {
    var buf = await browser.stopTracing();
  }
  const trace = JSON.parse(buf.toString("utf8"));
  const events = Array.isArray(trace) ? trace : trace.traceEvents ?? [];
  const mains = new Set(events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`));
  let longest = 0;
  let over = 0;
  let tasks = 0;
  for (const e of events) {
    if (e.ph !== "X" || !mains.has(`${e.pid}:${e.tid}`) || (e.name !== "RunTask" && e.name !== "ThreadControllerImpl::RunTask")) continue;
    const ms = (e.dur ?? 0) / 1000;
    tasks++;
    if (ms > longest) longest = ms;
    if (ms > limitMs) over++;
  }
  return { value, longest, over, tasks };
}
