// People on two agents: the seeded user on one, a second user signed up through the popover's
// create-account view (confirmed by the stand-in mailbox's link) on the other. Connections are
// added and answered on the pages, loans are answered from the popover's notices, and a drive
// record is offered and accepted. Each request changes nothing until the other side answers.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import {
  addSecondAgent, callAs, dismiss, passTermsGate, passwordToken, seedUser, serviceCall, shown, signInThroughPopover, startStack, until,
} from "./agent.mjs";
import { checkDialogLooks } from "./looks.mjs";

const PEER = { email: "robin.peer@fennelcrag.test", password: "Robin-Peer-Pass-1!", name: "Robin Peer" };
let stack;
let owner;
let ownerPop;
let peer;
let ownerTok;
let peerTok;
let ownerId;
let peerId;

const as = (tok, method, path, body) => callAs(stack.hosted, tok, method, path, body);
const rest = (path) => serviceCall(stack.hosted, "GET", path);
const mail = (email) => serviceCall(stack.hosted, "GET", `/_local/mail?email=${encodeURIComponent(email)}`);

async function signUpThroughPopover(page) {
  await page.getByTestId("sign-in-view").getByRole("button", { name: "Create one" }).click();
  const view = page.getByTestId("create-account-view");
  await view.getByLabel("Full name", { exact: true }).fill(PEER.name);
  await view.getByLabel("Email", { exact: true }).fill(PEER.email);
  await view.getByLabel("Password", { exact: true }).fill(PEER.password);
  await view.getByRole("checkbox").first().check();
  await view.getByRole("button", { name: "Create account" }).click();
  const link = await until("the confirmation mail", async () => (await mail(PEER.email)).find((m) => m.kind === "signup")?.link);
  const res = await fetch(link, { redirect: "manual" });
  assert.ok(res.status < 400, `confirmation link answered ${res.status}`);
}

before(async () => {
  stack = await startStack();
  owner = stack.library.page;
  ownerPop = stack.main.page;
  peer = await addSecondAgent(stack);
  await signUpThroughPopover(peer.pop);
  await peer.pop.reload();
  await signInThroughPopover(peer.pop, { email: PEER.email, password: PEER.password });
  await passTermsGate(stack.hosted, peer.pop, PEER.email);
  await peer.page.locator(".lib-rail").waitFor();
  ownerTok = await passwordToken(stack.hosted, seedUser().email, seedUser().password);
  peerTok = await passwordToken(stack.hosted, PEER.email, PEER.password);
  [{ id: ownerId }] = await rest(`/rest/v1/profiles?email=eq.${seedUser().email}&select=id`);
  [{ id: peerId }] = await rest(`/rest/v1/profiles?email=eq.${PEER.email}&select=id`);
});

after(async () => {
  await stack?.stop();
});

async function openConnections(page) {
  await page.evaluate(() => { location.hash = "#/connections"; });
  await page.getByTestId("view-connections").getByRole("heading", { name: "Connections" }).waitFor();
  await shown(page, page.getByTestId("connections-list"));
}
async function add(page, name, email) {
  const view = page.getByTestId("view-connections");
  if (!(await view.getByLabel("Email", { exact: true }).count())) await view.getByRole("button", { name: "Add connection" }).click();
  await view.getByLabel("Name", { exact: true }).fill(name);
  await view.getByLabel("Email", { exact: true }).fill(email);
  await view.getByRole("button", { name: "Send request" }).click();
  await view.getByRole("button", { name: "Send request" }).or(view.getByRole("button", { name: "Add connection" })).or(view.getByRole("alert")).first().waitFor();
  await until("the add to finish", async () => !(await view.getByRole("button", { name: "Sending…" }).count()));
}
const contactsOf = (email) => rest(`/rest/v1/contacts?owner_id=eq.${ownerId}&email=ilike.${encodeURIComponent(email)}&select=id,deleted_at,connection_invite_id`);
const invitesTo = (email) => rest(`/rest/v1/connection_invites?inviter_id=eq.${ownerId}&select=id,invitee_email`).then((l) => l.filter((i) => i.invitee_email === email));

test("connections: yourself refused, invites replaced, exact matching, a removed contact revives, a request answered in the popover", async () => {
  await openConnections(owner);
  const view = owner.getByTestId("view-connections");
  await add(owner, "Me Again", "TEST@FENNELCRAG.TEST");
  await view.getByRole("alert").getByText("You cannot add yourself.").waitFor();
  assert.deepEqual(await rest(`/rest/v1/connections?requester_id=eq.${ownerId}&select=id`), []);
  assert.deepEqual(await mail("test@fennelcrag.test").then((m) => m.filter((x) => x.kind === "connection-invite")), []);

  // An address with wildcard characters matches only itself.
  await add(owner, "Lookalike", "axbyc@x.test");
  await add(owner, "Wild Card", "a_b%c@x.test");
  await add(owner, "Wild Card", "a_b%c@x.test");
  assert.equal((await contactsOf("axbyc@x.test")).length, 1);
  const wild = await rest(`/rest/v1/contacts?owner_id=eq.${ownerId}&name=eq.Wild%20Card&select=id,email,connection_invite_id`);
  assert.equal(wild.length, 1, "the second add reuses the contact");
  const wildInvites = await invitesTo("a_b%c@x.test");
  assert.equal(wildInvites.length, 1, "the second invite replaced the first");
  assert.equal(wild[0].connection_invite_id, wildInvites[0].id);
  assert.equal((await invitesTo("axbyc@x.test")).length, 1, "the lookalike's invite stays");
  const wildMail = (await mail("a_b%c@x.test")).filter((m) => m.kind === "connection-invite");
  assert.equal(wildMail.length, 2);
  assert.equal(JSON.parse(wildMail[1].link).senderName, "Test User");

  // The invite is listed once; removing the contact of a pending invite is done from its invite row.
  await view.getByTestId("connections-list").getByText("a_b%c@x.test").first().waitFor();
  await view.getByRole("button", { name: "Cancel" }).first().waitFor();

  // A removed contact revives on the next add: remove through the page once the invite is gone.
  const list = view.getByTestId("connections-list");
  const inviteRow = list.locator('[data-row="invite"]').filter({ hasText: "axbyc@x.test" });
  await inviteRow.getByRole("button", { name: "Cancel" }).click();
  await until("the invite to go", async () => (await invitesTo("axbyc@x.test")).length === 0);
  await list.locator('[data-row="contact"]').filter({ hasText: "Lookalike" }).getByRole("button").click();
  await view.getByTestId("connection-panel").getByRole("button", { name: "Remove contact" }).click();
  await until("the contact removed", async () => (await contactsOf("axbyc@x.test"))[0]?.deleted_at !== null);
  const removedId = (await contactsOf("axbyc@x.test"))[0].id;
  await add(owner, "Lookalike Again", "axbyc@x.test");
  const revived = await contactsOf("axbyc@x.test");
  assert.equal(revived.length, 1);
  assert.equal(revived[0].id, removedId);
  assert.equal(revived[0].deleted_at, null);

  // The second user: "Wants to connect" in their popover; accepted there, each lists the other.
  await add(owner, PEER.name, PEER.email.toUpperCase());
  const card = peer.pop.locator('[data-notice="connection_request_received"]');
  await shown(peer.pop, card.getByText("Wants to connect"));
  await card.getByText("Test User").waitFor();
  await card.getByRole("button", { name: "Accept" }).click();
  await until("accepted", async () => (await rest(`/rest/v1/connections?requester_id=eq.${ownerId}&recipient_id=eq.${peerId}&select=status`))[0]?.status === "accepted");
  await card.waitFor({ state: "detached" });
  await owner.evaluate(() => window.fcShell.emit("agent://custody-changed", {}));
  await list.locator('[data-row="connection"]').getByText(PEER.name).waitFor();
  await openConnections(peer.page);
  await peer.page.getByTestId("connections-list").locator('[data-row="connection"]').getByText("Test User").waitFor();
});

test("connections: a request answered elsewhere reads already answered on the page", async () => {
  const [conn] = await rest(`/rest/v1/connections?requester_id=eq.${ownerId}&recipient_id=eq.${peerId}&select=id`);
  await as(ownerTok, "POST", "/rest/v1/rpc/remove_connection", { p_connection_id: conn.id });
  const req = await as(ownerTok, "POST", "/rest/v1/rpc/send_connection_request", { p_invitee_email: PEER.email, p_team_id: null });
  await peer.page.evaluate(() => window.fcShell.emit("agent://custody-changed", {}));
  const requests = peer.page.getByTestId("connection-requests");
  await shown(peer.page, requests.getByText("wants to connect"));
  await as(peerTok, "POST", "/rest/v1/rpc/respond_connection_request", { p_connection_id: req.connection_id, p_accept: true, p_team_id: null });
  await requests.getByRole("button", { name: "Accept" }).click();
  await peer.page.getByTestId("view-connections").getByRole("alert").getByText("That request was already answered").waitFor();
});

/** Waits until `done()` holds after a card's answer; an error the popover shows fails with its text. */
async function answered(pop, what, done) {
  await until(what, async () => {
    const alert = pop.getByTestId("notices").getByRole("alert");
    if (await alert.count()) assert.fail(`${what}: ${await alert.first().textContent()}`);
    return done();
  }, 30000);
}

async function newDrive(label, extra = {}) {
  const [d] = await as(ownerTok, "POST", "/rest/v1/hard_drives", { label, ...extra });
  return d.id;
}
const custodyOf = async (id) => (await rest(`/rest/v1/v_current_custody?drive_id=eq.${id}&select=custody_type,custodian_user_id`))[0];

test("notices: confirm a loan's receipt, deny another, hand one back and confirm the return; a message's HTML stays text", async () => {
  const a = await newDrive("NOTICE-A");
  await as(ownerTok, "POST", "/rest/v1/rpc/loan_drive", { p_drive_id: a, p_recipient_id: peerId, p_custodian_id: peerId, p_notify: true, p_notify_message: "<b>Bold</b> Co" });
  const card = peer.pop.locator('[data-notice="connection_drive_loaned"]').filter({ hasText: "NOTICE-A" });
  await shown(peer.pop, card);
  await card.getByText("From <b>Bold</b> Co").waitFor();
  assert.equal(await card.locator("b").count(), 0);
  await card.getByRole("button", { name: "Confirm receipt" }).click();
  await answered(peer.pop, "the receipt", async () => (await rest(`/rest/v1/drive_custody_events?drive_id=eq.${a}&event_type=eq.drive_received&select=id`)).length === 1);
  const [received] = await rest(`/rest/v1/drive_custody_events?drive_id=eq.${a}&event_type=eq.drive_received&select=actor_id`);
  assert.equal(received.actor_id, peerId);
  assert.deepEqual(await custodyOf(a), { custody_type: "connection_loan", custodian_user_id: peerId });

  const b = await newDrive("NOTICE-B");
  await as(ownerTok, "POST", "/rest/v1/rpc/loan_drive", { p_drive_id: b, p_recipient_id: peerId, p_custodian_id: peerId, p_notify: true });
  const cardB = peer.pop.locator('[data-notice="connection_drive_loaned"]').filter({ hasText: "NOTICE-B" });
  await cardB.getByRole("button", { name: "Deny" }).click();
  await answered(peer.pop, "the denial", async () => (await custodyOf(b)).custody_type === "owner");
  assert.deepEqual(await rest(`/rest/v1/drive_shares?drive_id=eq.${b}&select=id`), []);

  // The owner asks for A back; the borrower marks it on the way; the owner confirms the return.
  const [loan] = await rest(`/rest/v1/drive_shares?drive_id=eq.${a}&select=id`);
  await as(ownerTok, "PATCH", `/rest/v1/drive_shares?id=eq.${loan.id}`, { return_requested: true, return_direction: "owner_requests" });
  // Written as the owner, who may send it but not read it back.
  const sent = await fetch(`${stack.hosted.url}/rest/v1/team_notifications`, {
    method: "POST", headers: { apikey: stack.hosted.anonKey, Authorization: `Bearer ${ownerTok.access_token}`, "Content-Type": "application/json", Prefer: "return=minimal" },
    body: JSON.stringify({ recipient_id: peerId, actor_id: ownerId, drive_id: a, type: "connection_return_requested", action_required: true }),
  });
  assert.equal(sent.status, 201, await sent.text());
  const ask = peer.pop.locator('[data-notice="connection_return_requested"]');
  await ask.getByRole("button", { name: "Mark it on the way" }).click();
  await answered(peer.pop, "on the way", async () => (await rest(`/rest/v1/drive_shares?drive_id=eq.${a}&select=return_direction`))[0]?.return_direction === "borrower_returns");
  const back = ownerPop.locator('[data-notice="connection_return_request_sent"]');
  await back.getByText("Robin Peer is returning NOTICE-A").waitFor();
  await back.getByRole("button", { name: "Confirm return" }).click();
  await answered(ownerPop, "the return", async () => (await rest(`/rest/v1/drive_shares?drive_id=eq.${a}&select=id`)).length === 0);
  assert.deepEqual(await rest(`/rest/v1/drive_shares?drive_id=eq.${a}&select=id`), []);
  assert.equal((await custodyOf(a)).custody_type, "owner");
});

async function openDrive(page, id) {
  await page.evaluate((id) => { location.hash = `#/drive/${id}/custody`; }, id);
  await page.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  await page.locator(`[data-drive="${id}"]`).waitFor();
}
async function transferDialog(page) {
  await page.getByRole("button", { name: "More" }).click();
  await page.getByRole("menuitem", { name: "Transfer ownership" }).click();
  const dialog = page.getByRole("dialog", { name: "Offer ownership" });
  await dialog.waitFor();
  await dialog.getByText("Loading…").waitFor({ state: "detached" });
  await checkDialogLooks(page, "ownership", '[role=dialog][aria-label="Offer ownership"]');
  return dialog;
}

test("ownership: an offer kept in custody reopens pending, is accepted in the popover and lent back; a refused offer keeps the owner contact; a lent drive has no entry", async () => {
  const d = await newDrive("OWN-A");
  await openDrive(owner, d);
  let dialog = await transferDialog(owner);
  await dialog.getByLabel("Offer to").selectOption({ label: PEER.name });
  assert.equal(await dialog.getByRole("switch").isChecked(), true);
  await dialog.getByRole("button", { name: "Send offer" }).click();
  await dialog.waitFor({ state: "detached" });
  dialog = await transferDialog(owner);
  await dialog.getByText(`Ownership is offered to ${PEER.name}.`).waitFor();
  await dialog.getByRole("button", { name: "Done" }).click();
  assert.equal((await rest(`/rest/v1/hard_drives?id=eq.${d}&select=customer_id`))[0].customer_id, ownerId, "nothing moves before the answer");

  const offer = peer.pop.locator('[data-notice="drive_ownership_offered"]');
  await offer.getByText("Test User offered you ownership of OWN-A").waitFor();
  await offer.getByRole("button", { name: "Accept" }).click();
  await answered(peer.pop, "the acceptance", async () => (await rest(`/rest/v1/hard_drives?id=eq.${d}&select=customer_id`))[0].customer_id === peerId);
  assert.equal((await rest(`/rest/v1/hard_drives?id=eq.${d}&select=customer_id`))[0].customer_id, peerId);
  assert.deepEqual(await custodyOf(d), { custody_type: "connection_loan", custodian_user_id: ownerId });

  // A refused offer: the connection went away after the dialog listed it; the owner contact is put back.
  const [contact] = await as(ownerTok, "POST", "/rest/v1/contacts", { owner_id: ownerId, name: "Old Owner", email: "old.owner@x.test" });
  const e = await newDrive("OWN-B", { owner_contact_id: contact.id });
  await openDrive(owner, e);
  dialog = await transferDialog(owner);
  await dialog.getByRole("button", { name: "Offer to someone else" }).click();
  await dialog.getByLabel("Offer to").selectOption({ label: PEER.name });
  const [conn] = await rest(`/rest/v1/connections?requester_id=eq.${ownerId}&recipient_id=eq.${peerId}&status=eq.accepted&select=id`);
  await as(ownerTok, "POST", "/rest/v1/rpc/remove_connection", { p_connection_id: conn.id });
  await dialog.getByRole("button", { name: "Send offer" }).click();
  await dialog.getByRole("alert").getByText("not_connected").waitFor();
  assert.equal((await rest(`/rest/v1/hard_drives?id=eq.${e}&select=owner_contact_id`))[0].owner_contact_id, contact.id);
  await dialog.getByRole("button", { name: "Cancel" }).click();

  // Someone not on Fennel Crag: one's own address is refused; a new person becomes the invited owner contact.
  const g = await newDrive("OWN-D");
  await openDrive(owner, g);
  // With shipping on and no street on the user's profile, the invite asks where the drive would ship from.
  await serviceCall(stack.hosted, "PATCH", "/rest/v1/app_settings?key=eq.drive_shipping_enabled", { value: true });
  dialog = await transferDialog(owner);
  await dialog.getByRole("button", { name: "+ Someone not on Fennel Crag" }).click();
  await dialog.getByLabel("Name or company").fill("Nell New");
  assert.equal(await dialog.getByTestId("ship-from").count(), 0, "no prompt before an e-mail is typed");
  await dialog.getByLabel("Email", { exact: true }).fill(seedUser().email);
  const shipFrom = dialog.getByTestId("ship-from");
  await shipFrom.getByRole("heading", { name: "Your address" }).waitFor();
  await shipFrom.getByText("Where the drive ships from if Nell asks for it back. Not Nell's address.").waitFor();
  await shipFrom.getByLabel("Street address").fill("12 Quay Rd");
  await shipFrom.getByLabel("City").fill("Astoria");
  await shipFrom.getByLabel("State").fill("or");
  await shipFrom.getByLabel("ZIP").fill("97103");
  await shipFrom.getByRole("status").getByText("Saved").waitFor();
  const [from] = await rest(`/rest/v1/profiles?id=eq.${ownerId}&select=address_line1,city,state,zip,country`);
  assert.deepEqual(from, { address_line1: "12 Quay Rd", city: "Astoria", state: "OR", zip: "97103", country: "US" });
  await serviceCall(stack.hosted, "PATCH", "/rest/v1/app_settings?key=eq.drive_shipping_enabled", { value: false });
  await dialog.getByRole("button", { name: "Send invite" }).click();
  await dialog.getByRole("alert").getByText("That is your own address. Pick yourself from the list instead.").waitFor();
  await dialog.getByLabel("Email", { exact: true }).fill("nell.new@x.test");
  await dialog.getByRole("button", { name: "Send invite" }).click();
  await dialog.waitFor({ state: "detached" });
  const [owned] = await rest(`/rest/v1/hard_drives?id=eq.${g}&select=owner_contact_id`);
  const [nell] = await rest(`/rest/v1/contacts?id=eq.${owned.owner_contact_id}&select=name,email`);
  assert.deepEqual(nell, { name: "Nell New", email: "nell.new@x.test" });
  await owner.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  await owner.getByTestId("owned-by").getByText("Owned by Nell New").waitFor();
  dialog = await transferDialog(owner);
  await dialog.getByText("Invite sent to Nell New. They'll be asked to take ownership once they join.").waitFor();
  await dialog.getByRole("button", { name: "Withdraw invite" }).click();
  await dialog.getByLabel("Offer to").waitFor();
  await until("the invite withdrawn", async () => (await rest(`/rest/v1/hard_drives?id=eq.${g}&select=owner_contact_id`))[0].owner_contact_id === null);
  await dialog.getByRole("button", { name: "Cancel" }).click();

  // A drive lent out offers no transfer.
  const req = await as(ownerTok, "POST", "/rest/v1/rpc/send_connection_request", { p_invitee_email: PEER.email, p_team_id: null });
  await as(peerTok, "POST", "/rest/v1/rpc/respond_connection_request", { p_connection_id: req.connection_id, p_accept: true, p_team_id: null });
  const f = await newDrive("OWN-C");
  await as(ownerTok, "POST", "/rest/v1/rpc/loan_drive", { p_drive_id: f, p_recipient_id: peerId, p_custodian_id: peerId });
  await openDrive(owner, f);
  await owner.getByTestId("holder-line").waitFor();
  const more = owner.getByRole("button", { name: "More" });
  if (await more.count()) {
    await more.click();
    await owner.getByRole("menu").waitFor();
    assert.equal(await owner.getByRole("menuitem", { name: "Transfer ownership" }).count(), 0);
    await dismiss(owner, owner.getByRole("menu"), { key: "Escape" });
  }
});
