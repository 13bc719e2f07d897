// The scanner against the real agent and stand-in: Chromium's fake camera plays a Y4M made here
// from a drive label's QR code; the seeded owner checks that drive out to a second user signed up
// in the stand-in (connected through its procedures, each as itself) and in again. Pasted codes,
// a handheld scanner's key bursts and view mode use the same label.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { callAs, connectUsers, passwordToken, seedUser, serviceCall, signUpUser, startStack, until } from "./agent.mjs";

const QRCode = createRequire(new URL("../../web/package.json", import.meta.url))("qrcode");
const PEER = { email: "sam.scan@fennelcrag.test", password: "Sam-Scan-Pass-1!", name: "Sam Scan" };
const SHORT_ID = "FCSC-4821";
let stack;
let page;
let ownerTok;
let peerTok;
let dir;

const as = (tok, method, path, body) => callAs(stack.hosted, tok, method, path, body);
const rest = (path) => serviceCall(stack.hosted, "GET", path);

before(async () => {
  // The label's code as printed (share link, id without its hyphen), held still before the camera.
  dir = mkdtempSync(join(tmpdir(), "fc-scanner-"));
  const png = join(dir, "label.png");
  await QRCode.toFile(png, `HTTPS://FC.TEST/${SHORT_ID.replace("-", "")}`, { margin: 4, width: 480 });
  const y4m = join(dir, "camera.y4m");
  execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-loop", "1", "-i", png, "-vf", "pad=1280:720:(ow-iw)/2:(oh-ih)/2:white,format=yuv420p", "-frames:v", "10", "-r", "10", y4m]);
  stack = await startStack({
    hostedEnv: { FC_HOSTED_AUTOCONFIRM: "1" },
    browserArgs: ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", `--use-file-for-fake-video-capture=${y4m}`],
  });
  page = stack.library.page;
  await signUpUser(stack.hosted, PEER);
  ownerTok = await passwordToken(stack.hosted, seedUser().email, seedUser().password);
  peerTok = await passwordToken(stack.hosted, PEER.email, PEER.password);
  await connectUsers(stack.hosted, ownerTok, peerTok, PEER.email);
});

after(async () => {
  await stack?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const go = (hash) => page.evaluate((h) => { location.hash = h; }, hash);
const view = () => page.getByTestId("view-scan");

test("a label held before the camera is checked out to a connection, refused while out, and checked in", async () => {
  const [drive] = await as(ownerTok, "POST", "/rest/v1/hard_drives", { label: "SCAN-A", drive_crag_id: SHORT_ID });
  await go("#/labels");
  await page.getByTestId("view-labels").getByRole("button", { name: "QR Scanner" }).click();
  await page.getByRole("menuitem", { name: "Check Out" }).click();
  const v = view();
  await v.getByText("Loaning to").waitFor();
  // What the overlay shows: the labels that fly to the list, and the green brackets of an added code.
  await page.evaluate(() => {
    const seen = (window.__scanSeen = { flights: [], green: false });
    new MutationObserver(() => {
      for (const f of document.querySelectorAll(".scan-flight")) if (!seen.flights.includes(f.textContent)) seen.flights.push(f.textContent);
    }).observe(document.body, { subtree: true, childList: true });
    const look = () => {
      const c = document.querySelector(".scan-overlay");
      if (c && c.width > 0) {
        const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
        for (let i = 0; i < d.length; i += 4) if (d[i] === 52 && d[i + 1] === 211 && d[i + 2] === 153 && d[i + 3] === 255) seen.green = true;
      }
      if (!seen.green) requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
  await v.getByRole("option", { name: PEER.name }).click();
  await v.getByRole("heading", { name: `Scanning for ${PEER.name}` }).waitFor();
  const rows = v.getByRole("list", { name: "Drives" }).getByRole("listitem");
  await until("the camera to add the drive", async () => (await rows.count()) === 1);
  assert.equal(await v.getByTestId("scan-status").getAttribute("data-camera"), "on");
  const fx = await until("the added code's outline and flight", async () => {
    const s = await page.evaluate(() => window.__scanSeen);
    return s.green && s.flights.length ? s : null;
  }, 10000);
  assert.deepEqual(fx.flights, ["SCAN-A"]);
  await v.getByRole("button", { name: "In person" }).click();
  const result = v.getByTestId("scan-result");
  await result.getByText("Loaned out").waitFor();
  await result.getByText(`1 drive → ${PEER.name}`).waitFor();

  const events = await rest(`/rest/v1/drive_custody_events?drive_id=eq.${drive.id}&select=event_type,description`);
  assert.ok(events.some((e) => e.description === `Loaned to ${PEER.name} via QR scan`), JSON.stringify(events));
  const lent = await as(peerTok, "GET", `/rest/v1/drive_shares?drive_id=eq.${drive.id}&select=recipient_id`);
  assert.equal(lent.length, 1, "the borrower's client sees the drive lent to it");

  // The label stays before the camera: not added again while recently committed, then refused as out.
  const shown = Date.now();
  await v.getByText("SCAN-A is already out. Check it in first.").waitFor();
  assert.ok(Date.now() - shown > 10000, "refused only after the commit's 15 s");
  assert.equal(await rows.count(), 1);

  await v.getByRole("button", { name: "Done" }).click();
  await until("the exit to the labels route", async () => (await page.evaluate(() => location.hash)) === "#/labels");

  await go("#/scan/checkin");
  await view().getByText(`Returned by ${PEER.name}`).waitFor();
  await view().getByRole("button", { name: "Check in 1" }).click();
  await view().getByTestId("scan-result").getByText("Checked in").waitFor();
  await until("the loan to end", async () => (await rest(`/rest/v1/drive_shares?drive_id=eq.${drive.id}&select=id`)).length === 0);
  const [custody] = await rest(`/rest/v1/v_current_custody?drive_id=eq.${drive.id}&select=custody_type`);
  assert.equal(custody.custody_type, "owner");
});

test("pasted codes, a handheld scanner's bursts and view mode", async () => {
  const [other] = await as(ownerTok, "POST", "/rest/v1/hard_drives", { label: "SCAN-B", drive_crag_id: "FCSC-7300", my_serial: "SER-77" });
  await go("#/scan/checkin");
  const v = view();
  await v.getByRole("button", { name: "Stop" }).click();
  await until("the camera to stop", async () => (await v.getByTestId("scan-status").getAttribute("data-camera")) === "stopped");
  const paste = v.getByLabel("Paste ID…");
  await paste.fill("NOPE-0001");
  await paste.press("Enter");
  await v.getByText("No drive with that code exists").waitFor();
  assert.equal(await paste.inputValue(), "");
  await paste.fill("SER-77");
  await paste.press("Enter");
  await v.getByText("SCAN-B is not checked out.").waitFor();

  // Keys typed outside the field: 80 ms apart is a person, 20 ms apart a scanner.
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.type("https://fc.test/d/fcsc-7300", { delay: 80 });
  await page.keyboard.press("Enter");
  await page.waitForTimeout(1500);
  assert.equal(await v.getByText("SCAN-B is not checked out.").count(), 0, "slow typing submitted a code");
  // The scanner's burst: its keys and Return reach the page in one go, so that no wait of a busy
  // machine between two of them reads as a person's pause.
  await page.evaluate((text) => {
    for (const key of [...text, "Enter"]) document.body.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  }, "https://fc.test/d/fcsc-7300");
  await v.getByText("SCAN-B is not checked out.").waitFor();

  // View mode: the camera reads the label and the drive's page opens.
  await go("#/scan/view");
  await until("the drive page", async () => (await page.evaluate(() => location.hash)).startsWith("#/drive/"));
  const [first] = await rest(`/rest/v1/hard_drives?drive_crag_id=eq.${SHORT_ID}&select=id`);
  assert.equal(await page.evaluate(() => location.hash), `#/drive/${first.id}`);
  assert.notEqual(first.id, other.id);
});
