// Custody end to end on two agents: the seeded owner of "Test Team" on one, a second user signed
// up in the stand-in on the other, connected through the stand-in's procedures each as itself.
// The owner lends a drive that needs a signature to the second user; the borrower announces the
// return; the owner checks it in. Then the second user is made a team member and switches context.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import {
  addSecondAgent, callAs, connectUsers, passTermsGate, passwordToken, seedUser, serviceCall, signInThroughPopover, signUpUser, startStack, until,
} from "./agent.mjs";
import { checkDialogLooks } from "./looks.mjs";

const PEER = { email: "pat.peer@fennelcrag.test", password: "Pat-Peer-Pass-1!", name: "Pat Peer" };
let stack;
let peer;
let owner;
let ownerTok;
let peerTok;

const as = (tok, method, path, body) => callAs(stack.hosted, tok, method, path, body);
const rest = (path) => serviceCall(stack.hosted, "GET", path);

before(async () => {
  stack = await startStack({ hostedEnv: { FC_HOSTED_AUTOCONFIRM: "1" } });
  owner = stack.library.page;
  // The second user signs up in the stand-in and signs in on a second agent.
  await signUpUser(stack.hosted, PEER);
  peer = await addSecondAgent(stack);
  await signInThroughPopover(peer.pop, { email: PEER.email, password: PEER.password });
  await passTermsGate(stack.hosted, peer.pop, PEER.email);
  await peer.page.locator(".lib-rail").waitFor();
  ownerTok = await passwordToken(stack.hosted, seedUser().email, seedUser().password);
  peerTok = await passwordToken(stack.hosted, PEER.email, PEER.password);
  await connectUsers(stack.hosted, ownerTok, peerTok, PEER.email);
});

after(async () => {
  await stack?.stop();
});

async function newDrive(label, extra = {}) {
  const [d] = await as(ownerTok, "POST", "/rest/v1/hard_drives", { label, require_signature: true, ...extra });
  return d.id;
}
async function openDrive(page, id, tab = "custody") {
  await page.evaluate(({ id, tab }) => { location.hash = `#/drive/${id}/${tab}`; }, { id, tab });
  await page.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  await page.locator(`[data-drive="${id}"]`).waitFor();
}
async function pickPeerAndReachSignature(page) {
  await page.getByRole("button", { name: "Hand off" }).click();
  const dialog = page.getByRole("dialog", { name: "Loan out" });
  await dialog.getByRole("option", { name: PEER.name }).waitFor();
  await checkDialogLooks(page, "hand-off", '[role=dialog][aria-label="Loan out"]');
  await dialog.getByRole("option", { name: PEER.name }).click();
  await dialog.getByRole("button", { name: "Next" }).click();
  await dialog.getByText("Required for this loan").waitFor();
  await dialog.getByRole("button", { name: "Next" }).click();
  await dialog.getByText(`How does it get to ${PEER.name}?`).waitFor();
  await dialog.getByRole("button", { name: "Next" }).click();
  await dialog.getByText("Borrower's signature").waitFor();
  return dialog;
}
/** Waits for the dialog's success line; a shown error fails with its text. */
async function loaned(dialog) {
  await dialog.getByText("Loaned out").or(dialog.getByRole("alert")).first().waitFor();
  if (await dialog.getByRole("alert").count()) assert.fail(await dialog.getByRole("alert").textContent());
}
async function sign(page, dialog) {
  const box = await dialog.getByTestId("signature-canvas").boundingBox();
  await page.mouse.move(box.x + 40, box.y + 60);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) await page.mouse.move(box.x + 40 + i * 30, box.y + 60 + (i % 2 ? 25 : -25));
  await page.mouse.up();
}

test("a signed loan, the borrower's return notice and the owner's check-in", async () => {
  const label = "CUSTODY-A";
  const id = await newDrive(label);
  await openDrive(owner, id);
  const dialog = await pickPeerAndReachSignature(owner);
  const handOff = dialog.getByRole("button", { name: "Hand off" });
  assert.equal(await handOff.isDisabled(), true, "blank canvas and no name");
  await dialog.getByLabel("Borrower's full name").fill(PEER.name);
  assert.equal(await handOff.isDisabled(), true, "a name but a blank canvas");
  await dialog.getByLabel("Borrower's full name").fill("");
  await sign(owner, dialog);
  assert.equal(await handOff.isDisabled(), true, "ink but no name");
  await dialog.getByLabel("Borrower's full name").fill(PEER.name);
  await handOff.click();
  await loaned(dialog);
  await dialog.getByRole("button", { name: "Done" }).click();

  const [ev] = await rest(`/rest/v1/drive_custody_events?drive_id=eq.${id}&event_type=eq.connection_loaned&select=signature_url,metadata,description`);
  assert.match(ev.signature_url, new RegExp(`^${id}/\\d+\\.png$`));
  assert.equal(ev.metadata.signed_by, PEER.name);
  assert.equal(ev.description, `Loaned to ${PEER.name} — signed by ${PEER.name}`);
  const objects = await serviceCall(stack.hosted, "POST", `/storage/v1/object/list/drive-signatures`, { prefix: id });
  assert.equal(objects.length, 1);

  const chain = owner.getByTestId("custody-chain");
  await chain.getByText(`Test User loaned "${label}" to ${PEER.name} · signature captured`).waitFor();
  await until("the signature image", () => chain.getByAltText("Signature").evaluate((img) => img.complete && img.naturalWidth > 0));
  await owner.getByTestId("holder-line").getByText(`with ${PEER.name}`).waitFor();

  // The owner asks for it back with a note: the loan row, the borrower's notice, the chain and the e-mail.
  await owner.getByTestId("holder-line").getByRole("button", { name: "Ask for it back" }).click();
  const ask = owner.getByRole("dialog", { name: "Ask for it back" });
  await ask.getByText(`From ${PEER.name}`).waitFor();
  const note = ask.getByLabel("Say something");
  assert.equal(await note.getAttribute("placeholder"), `Hi Pat, could you send ${label} back when you get a chance? Thanks.`);
  await note.fill("  Need it for Friday  ");
  await ask.getByRole("button", { name: "Send the ask" }).click();
  await ask.waitFor({ state: "detached" });
  const [asked] = await rest(`/rest/v1/drive_shares?drive_id=eq.${id}&select=return_direction,return_requested,return_request_message`);
  assert.deepEqual(asked, { return_direction: "owner_requests", return_requested: true, return_request_message: "Need it for Friday" });
  const notices = await rest(`/rest/v1/team_notifications?drive_id=eq.${id}&type=eq.connection_return_requested&select=message,recipient_id`);
  assert.deepEqual(notices.map((n) => n.message), ["Need it for Friday"]);
  const [peerProfile] = await rest(`/rest/v1/profiles?email=eq.${encodeURIComponent(PEER.email)}&select=id`);
  assert.equal(notices[0].recipient_id, peerProfile.id);
  const [askEvent] = await rest(`/rest/v1/drive_custody_events?drive_id=eq.${id}&event_type=eq.connection_return_req&select=description`);
  assert.equal(askEvent.description, `Return requested from ${PEER.name}: "Need it for Friday"`);
  const mail = await until("the ask's e-mail to the borrower", async () =>
    (await serviceCall(stack.hosted, "GET", `/_local/mail?email=${encodeURIComponent(PEER.email)}`)).find((m) => m.kind === "return-request"));
  assert.equal(JSON.parse(mail.link).message, "Need it for Friday");
  await owner.getByTestId("holder-line").getByRole("button", { name: "Ask again" }).click();
  await ask.getByText(/^You already asked on \w+ \d+\. Asking again sends another note\.$/).waitFor();
  await ask.getByRole("button", { name: "Cancel" }).click();
  await ask.waitFor({ state: "detached" });

  // The borrower sees the loan and returns it in person.
  await openDrive(peer.page, id, "overview");
  const line = peer.page.getByTestId("holder-line");
  await line.getByText("Loaned from Test User").waitFor();
  await line.getByRole("button", { name: "Return" }).click();
  const ret = peer.page.getByRole("dialog", { name: `Return ${label}` });
  await ret.getByRole("button", { name: "Return" }).click();
  await ret.getByText("Test User has been notified").waitFor();
  const [share] = await rest(`/rest/v1/drive_shares?drive_id=eq.${id}&select=return_direction,return_requested`);
  assert.deepEqual(share, { return_direction: "borrower_returns", return_requested: true });

  // The owner checks it in; custody is back and the out check answers no.
  await owner.getByRole("button", { name: "Check in" }).click();
  const confirm = owner.getByRole("dialog", { name: "Check in drive" });
  await confirm.getByText(`Confirm that "${label}" has been returned by ${PEER.name}.`).waitFor();
  await confirm.getByRole("button", { name: "Check in" }).click();
  await until("the loan to end", async () => (await rest(`/rest/v1/drive_shares?drive_id=eq.${id}&select=id`)).length === 0);
  const [custody] = await rest(`/rest/v1/v_current_custody?drive_id=eq.${id}&select=custody_type`);
  assert.equal(custody.custody_type, "owner");
  await owner.getByRole("button", { name: "Hand off" }).waitFor();
  await owner.getByTestId("custody-chain").getByText(`Test User returned "${label}" from ${PEER.name}`).waitFor();
  // The change went to both of the owner's windows; the borrower's records no longer hold the drive.
  assert.ok(JSON.stringify(stack.library.commands).includes("agent://custody-changed"));
  await peer.page.evaluate(() => window.fcShell.emit("agent://custody-changed", {}));
  await peer.page.getByText("This drive is not in your library.").waitFor();
});

test("a signature whose upload fails still lends, signed by the typed name without a stored image", async () => {
  const id = await newDrive("CUSTODY-B");
  await openDrive(owner, id);
  await owner.route("**/storage/v1/object/drive-signatures/**", (r) => r.abort());
  try {
    const dialog = await pickPeerAndReachSignature(owner);
    await sign(owner, dialog);
    await dialog.getByLabel("Borrower's full name").fill(PEER.name);
    await dialog.getByRole("button", { name: "Hand off" }).click();
    await loaned(dialog);
  } finally {
    await owner.unroute("**/storage/v1/object/drive-signatures/**");
  }
  const [ev] = await rest(`/rest/v1/drive_custody_events?drive_id=eq.${id}&event_type=eq.connection_loaned&select=signature_url,metadata`);
  assert.equal(ev.signature_url, null);
  assert.equal(ev.metadata.signed_by, PEER.name);
});

test("a team member sees Personal and the team, and switching tells both windows", async () => {
  const switcher = peer.page.getByTestId("context-switcher");
  assert.equal(await switcher.count(), 0, "no teams, no switcher");
  const [team] = await rest(`/rest/v1/teams?name=eq.Test%20Team&select=id`);
  const peerId = peerTok.user.id;
  await serviceCall(stack.hosted, "POST", "/rest/v1/team_members", { team_id: team.id, member_user_id: peerId, role: "member", status: "active" });
  await peer.page.reload();
  await peer.page.locator(".lib-rail").waitFor();
  await switcher.waitFor();
  assert.match(await switcher.textContent(), /Personal/);
  await switcher.getByRole("button", { name: /Personal/ }).click();
  await switcher.getByRole("menuitemradio", { name: /Test Team/ }).click();
  await until("the switch to be announced", () => JSON.stringify(peer.library.commands).includes("agent://context-changed"));
  assert.match(await switcher.textContent(), /Test Team/);
  assert.equal(await peer.page.evaluate(() => localStorage.getItem("fc.library.context")), team.id);
  // Leaving the team: the stored context reads Personal again, and the switcher goes.
  await serviceCall(stack.hosted, "DELETE", `/rest/v1/team_members?team_id=eq.${team.id}&member_user_id=eq.${peerId}`);
  await peer.page.reload();
  await peer.page.locator(".lib-rail").waitFor();
  await until("the switcher to go", async () => (await switcher.count()) === 0);
});
