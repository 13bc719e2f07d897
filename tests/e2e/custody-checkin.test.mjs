// "Check in" on the popover's newly-connected card: a drive the seeded user lent to a contact is
// plugged in (a loop-mounted ext4 volume mounted after sign-in); the card offers "Check in" with
// the holder in its tooltip, asks for confirmation, returns the drive through the stand-in and
// goes away. Needs root (loop devices); skips otherwise.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { callAs, canLoopMount, loopVolume, passwordToken, seedUser, serviceCall, startStack, until } from "./agent.mjs";

const skip = canLoopMount ? false : "needs root to loop-mount an ext4 volume";
if (!canLoopMount) console.log("# custody check-in: skipped, needs root to loop-mount an ext4 volume");

const run = (cmd, args) => execFileSync(cmd, args, { encoding: "utf8" }).trim();
let work, volumes, vol, device, stack, tok;

const as = (method, path, body) => callAs(stack.hosted, tok, method, path, body);
const rest = (path) => serviceCall(stack.hosted, "GET", path);

before(async () => {
  if (!canLoopMount) return;
  work = mkdtempSync(join(tmpdir(), "fc-e2e-checkin-"));
  volumes = join(work, "Volumes");
  // The volume is made now for its UUID and plugged in only once the popover shows its drives.
  vol = loopVolume(volumes, "LENT");
  vol.remove();
  rmSync(vol.mount, { recursive: true, force: true });
  stack = await startStack({ volumesRoot: volumes });
  tok = await passwordToken(stack.hosted, seedUser().email, seedUser().password);
});

after(async () => {
  await stack?.stop();
  if (device) {
    try { run("umount", ["-l", vol.mount]); } catch { /* not mounted */ }
    try { run("losetup", ["-d", device]); } catch { /* gone */ }
  }
  if (work) rmSync(work, { recursive: true, force: true });
});

test("the card checks a lent drive back in when it is plugged in here", { skip }, async () => {
  const popover = stack.main.page;
  const [{ id: userId }] = await rest(`/rest/v1/profiles?email=eq.${encodeURIComponent(seedUser().email)}&select=id`);
  const [drive] = await as("POST", "/rest/v1/hard_drives", { label: "LENT", volume_uuid: vol.uuid, customer_id: userId });
  const [contact] = await as("POST", "/rest/v1/contacts", { name: "Sam Contact", email: "sam@example.test" });
  await as("POST", "/rest/v1/rpc/loan_drive", {
    p_drive_id: drive.id, p_contact_id: contact.id, p_custodian_id: userId, p_description: "Loaned to Sam Contact (contact) via drive page",
  });
  await popover.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  await popover.getByTestId("drive-list").getByText("No external drives connected.", { exact: false }).waitFor();

  mkdirSync(vol.mount, { recursive: true });
  device = run("losetup", ["-f", "--show", vol.image]);
  run("mount", ["-t", "ext4", device, vol.mount]);

  const card = popover.getByTestId("just-connected");
  const checkIn = card.getByRole("button", { name: "Check in" });
  await checkIn.waitFor();
  // The custody view names a contact's loan by the contact.
  assert.equal(await checkIn.getAttribute("title"), "Loaned to Sam Contact, but it is plugged in here");
  await checkIn.click();
  const confirm = popover.getByRole("alertdialog", { name: "Check in drive" });
  await confirm.getByText('Confirm that "LENT" has been returned by Sam Contact.').waitFor();
  await confirm.getByRole("button", { name: "Cancel" }).click();
  assert.equal((await rest(`/rest/v1/drive_shares?drive_id=eq.${drive.id}&select=id`)).length, 1, "a cancelled check-in writes nothing");

  await checkIn.click();
  await confirm.getByRole("button", { name: "Check in" }).click();
  await checkIn.waitFor({ state: "detached" });
  await until("the loan to end", async () => (await rest(`/rest/v1/drive_shares?drive_id=eq.${drive.id}&select=id`)).length === 0);
  const [custody] = await rest(`/rest/v1/v_current_custody?drive_id=eq.${drive.id}&select=custody_type`);
  assert.equal(custody.custody_type, "owner");
  const events = await rest(`/rest/v1/drive_custody_events?drive_id=eq.${drive.id}&select=event_type,actor_id,description&order=event_seq`);
  assert.deepEqual(events.slice(-1), [{ event_type: "checked_in", actor_id: userId, description: "Drive returned by Sam Contact" }]);
  assert.ok(JSON.stringify(stack.main.commands).includes("agent://custody-changed"), "both windows hear of the change");
  // Still plugged in, the drive no longer offers a check-in.
  await card.getByRole("button", { name: "Check in" }).waitFor({ state: "detached" });
});
