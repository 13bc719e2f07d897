// One sample of the pages' speed against one build (FC_BIN_DIR): the real agent and stand-in,
// signed in as the seeded user, in headless Chromium. Prints one JSON line:
//   {fcp: popover first contentful paint (ms), switches: [route switch (ms), ...], cls: layout
//    shift of the library while its drive list loads, firstCls: the same the first time the
//    library opens for a user in no team (nothing cached)}
// A route switch is the time from the hash change to the first frame painted with the new view's
// content in place. Run by bench/ui/run.mjs, which alternates the builds.
// The harness (and so the hosted stand-in) of the checkout being measured: FC_BENCH_TOP.
const top = process.env.FC_BENCH_TOP ?? new URL("../..", import.meta.url).pathname;
const { addSeededDrive, openPage, POPOVER_SIZE, LIBRARY_SIZE, serviceCall, startStack } = await import(`${top}/tests/e2e/agent.mjs`);

const ROUTES = ["#/settings", "#/connections", "#/search", "#/labels", "#/import", "#/"];
// The router's view of each route and the element that holds its content.
const VIEW = {
  "#/settings": ["settings", '[data-testid="view-settings"]'], "#/connections": ["connections", '[data-testid="view-connections"]'],
  "#/search": ["search", '[data-testid="view-search"]'], "#/labels": ["labels", '[data-testid="view-labels"]'],
  "#/import": ["import", '[data-testid="view-import"]'], "#/": ["overview", '[data-testid="overview"]'],
};

const stack = await startStack();
try {
  await addSeededDrive(stack, "BENCH-A", "bench-volume-a");
  await addSeededDrive(stack, "BENCH-B", "bench-volume-b");

  // The popover opened afresh (signed in: the session is in the profile).
  const pop = await openPage(stack.browser, stack.agent.pages.main, POPOVER_SIZE);
  await pop.page.getByTestId("popover").waitFor({ timeout: 30_000 });
  const fcp = await pop.page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? null);
  await pop.page.close();

  // The library opened afresh with a layout-shift observer installed before its scripts; the
  // drive list arrives from the stand-in after the first paint.
  const openLibrary = async () => {
    const page = await stack.browser.context.newPage();
    await page.addInitScript(() => {
      window.__cls = 0;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) if (!e.hadRecentInput) window.__cls += e.value;
      }).observe({ type: "layout-shift", buffered: true });
    });
    await page.setViewportSize(LIBRARY_SIZE);
    await page.goto(stack.agent.pages.library);
    await page.locator(".lib-rail").waitFor({ timeout: 30_000 });
    await page.getByText("BENCH-B").first().waitFor({ timeout: 30_000 });
    // The sidebar's entries that wait on an answer (the context switcher, This Mac) have it.
    await page.waitForFunction(() => !document.querySelector(".lib-rail .cu-switcher-pending, .lib-rail .lib-rail-pending"), null, { timeout: 30_000 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    return page;
  };
  const lib = await openLibrary();
  const cls = await lib.evaluate(() => window.__cls);

  // Each route once to warm it, then timed.
  const go = (hash) => lib.evaluate(([h, [view, sel]]) => new Promise((done) => {
    const t0 = performance.now();
    const ready = () => {
      const shell = document.querySelector('[data-testid="lib-shell"]');
      const el = document.querySelector(sel);
      return shell?.getAttribute("data-view") === view && el && el.textContent.trim().length > 0;
    };
    const check = () => {
      if (ready()) requestAnimationFrame(() => done(performance.now() - t0));
      else requestAnimationFrame(check);
    };
    window.location.hash = h;
    check();
  }), [hash, VIEW[hash]]);
  for (const h of ROUTES) await go(h);
  const switches = [];
  for (const h of ROUTES) switches.push(await go(h));

  // The first open for a user in no team: the memberships gone and the pages' cache dropped (the
  // library windows closed first, so none writes it back).
  const uid = await stack.main.page.evaluate(() => localStorage.getItem("fc.cacheOwner"));
  await serviceCall(stack.hosted, "DELETE", `/rest/v1/team_members?member_user_id=eq.${uid}`);
  await lib.close();
  await stack.library.page.close();
  await stack.main.page.evaluate(() => localStorage.removeItem("fc_lib_cache_v1"));
  const first = await openLibrary();
  const firstCls = await first.evaluate(() => window.__cls);
  console.log(JSON.stringify({ fcp, switches, cls, firstCls }));
} finally {
  await stack.stop();
}
