// The look of every route of the library and of the popover, signed in as the seeded user, and
// of the signed-out, sign-up and two-factor views of both pages, in both colour schemes: axe-core finds nothing serious or critical, nothing scrolls sideways or
// clips its text at 1280×800 and 1024×700 (the popover at its own size), no image leaves its
// panel and no text reads "undefined", "NaN" or "[object Object]". Screenshots of each route in
// each scheme go to build/screenshots/. With root a loop-mounted volume stands for a drive that
// has been snapshotted and a second one waits to be set up; without root the drive is a record
// only and the set-up route is left out.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { addSeededDrive, canLoopMount, enrolFactor, loopVolume, POPOVER_SIZE, serviceCall, signInThroughPopover, startStack, until } from "./agent.mjs";
import { lookProblems, settled } from "./looks.mjs";

const SIZES = [{ width: 1280, height: 800 }, { width: 1024, height: 700 }];

let work, volumes, vol, spare, stack, main, library, driveId;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "fc-e2e-looks-"));
  volumes = join(work, "Volumes");
  mkdirSync(volumes, { recursive: true });
  if (canLoopMount) {
    vol = loopVolume(volumes, "LOOKS");
    mkdirSync(join(vol.mount, "A001"), { recursive: true });
    writeFileSync(join(vol.mount, "A001", "A001C001.mov"), Buffer.alloc(300_000, 7));
    writeFileSync(join(vol.mount, "A001", "notes.txt"), "day one\n");
    spare = loopVolume(volumes, "SPARE");
  }
  stack = await startStack({
    volumesRoot: volumes,
    browserArgs: ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"],
  });
  main = stack.main.page;
  library = stack.library.page;
  ({ driveId } = await addSeededDrive(stack, "LOOKS", vol?.uuid ?? randomUUID()));
  if (vol) {
    // A snapshot, so the drive's tabs have a tree to show.
    await main.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
    await until("the drive to show as connected", () => main.locator(`.pop-drive[data-mount="${vol.mount}"]`).count());
    await library.evaluate((id) => window.fcShell.emit("agent://request-scan", { driveId: id, deep: false, thumbnails: { enabled: false, framesPerClip: 1, replace: false } }), driveId);
    await until("the snapshot row", async () =>
      (await serviceCall(stack.hosted, "GET", `/rest/v1/drive_scans?drive_id=eq.${driveId}&select=id`)).length > 0, 90_000);
    await until("the task channel to be free", () => main.evaluate(() => localStorage.getItem("fc.activeScan") === null));
  }
});

after(async () => {
  await stack?.stop();
  vol?.remove();
  spare?.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

/** Every route the library's router knows, named for its screenshot. */
function routes() {
  const d = driveId;
  const list = [
    ["overview", "#/"],
    ["home", "#/home"],
    ...["files", "overview", "custody", "backups", "reports"].map((tab) => [`drive-${tab}`, `#/drive/${d}/${tab}`]),
    ["drive-previews", `#/drive/${d}/previews`],
    ["drive-stills", `#/drive/${d}/stills`],
    ["local", `#/local/local?path=${encodeURIComponent(stack.agent.home)}`],
    ["scan-checkout", "#/scan/checkout"],
    ["scan-checkin", "#/scan/checkin"],
    ["scan-view", "#/scan/view"],
    ["settings", "#/settings"],
    ["report", "#/report"],
    ["import-catalog", "#/import"],
    ["import-sheet", "#/import/sheet"],
    ["import-neofinder", "#/import/neofinder"],
    ["labels", "#/labels"],
    ["connections", "#/connections"],
    ["search", "#/search"],
  ];
  if (spare) list.push(["setup", `#/setup?mount=${encodeURIComponent(spare.mount)}`]);
  // FC_LOOKS_ROUTES="settings,labels" checks only those (while working on a view).
  const only = process.env.FC_LOOKS_ROUTES?.split(",").filter(Boolean);
  return only ? list.filter(([name]) => only.includes(name)) : list;
}

const shellView = () => library.evaluate(() => document.querySelector('[data-testid="lib-shell"]')?.getAttribute("data-view"));

async function visit(hash) {
  await library.evaluate((h) => (window.location.hash = h), hash);
  await until(`the route ${hash}`, async () => (await library.evaluate(() => window.location.hash)) === hash || hash === "#/");
  // Views that read the stand-in or the agent first say they are loading; the check is of what follows.
  await until(`the route ${hash} to load`, () => library.evaluate(() =>
    !/(^|\n)\s*(Loading\b[^\n]*…|Opening the scanner…)/.test(document.body.innerText)), 20_000).catch(() => {});
  await settled(library);
}

test("every library route looks right in both schemes at both sizes", async (t) => {
  for (const [name, hash] of routes()) {
    await t.test(name, async () => {
      const problems = [];
      for (const [i, size] of SIZES.entries()) {
        await library.setViewportSize(size);
        await visit(hash);
        const found = await lookProblems(library, name, { axe: i === 0, suffix: i === 0 ? "" : `-${size.width}` });
        problems.push(...found.map((p) => `${size.width}×${size.height} ${p}`));
      }
      assert.deepEqual(problems, [], `${name} (${await shellView()})`);
    });
  }
  assert.deepEqual(stack.library.problems, []);
});

/** The popover at the size its window has now (it sizes itself to what it shows). */
async function popoverProblems(name) {
  const size = await main.evaluate(() => window.fcShell.invoke("plugin:window|inner_size"));
  await main.setViewportSize({ width: size.width ?? POPOVER_SIZE.width, height: size.height ?? POPOVER_SIZE.height });
  await settled(main);
  return (await lookProblems(main, name)).map((p) => `${name}: ${p}`);
}

/** The library as it stands, at both sizes. */
async function libraryProblems(name) {
  const problems = [];
  for (const [i, size] of SIZES.entries()) {
    await library.setViewportSize(size);
    await settled(library);
    const found = await lookProblems(library, name, { axe: i === 0, suffix: i === 0 ? "" : `-${size.width}` });
    problems.push(...found.map((p) => `${name} ${size.width}×${size.height} ${p}`));
  }
  return problems;
}

test("the popover looks right at its size in both schemes", async () => {
  assert.deepEqual(await popoverProblems("popover"), []);
  assert.deepEqual(stack.main.problems, []);
});

// Last, as it signs the seeded user out.
test("the signed-out, sign-up and two-factor views look right in both schemes", async () => {
  const problems = [];
  await library.setViewportSize(SIZES[0]);
  await visit("#/settings");
  await library.getByTestId("view-settings").getByRole("button", { name: "Sign out" }).click();
  const signIn = main.getByTestId("sign-in-view");
  await signIn.waitFor();
  await library.locator(".lib-signedout").waitFor();
  problems.push(...(await popoverProblems("signed-out")), ...(await libraryProblems("library-signed-out")));

  await signIn.getByRole("button", { name: "Create one" }).click();
  await main.getByRole("heading", { name: "Create account" }).waitFor();
  problems.push(...(await popoverProblems("sign-up")));
  await main.getByRole("button", { name: "Sign in", exact: true }).click();

  const factor = await enrolFactor(stack.hosted);
  try {
    await signInThroughPopover(main);
    await main.getByTestId("two-factor-view").waitFor();
    await library.getByTestId("library-two-factor").waitFor();
    problems.push(...(await popoverProblems("two-factor")), ...(await libraryProblems("library-two-factor")));
  } finally {
    await factor.remove().catch(() => {});
  }
  assert.deepEqual(problems, []);
});
