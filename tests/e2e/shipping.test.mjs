// Shipping on two agents against the stand-in's fake carrier: the seeded owner ships a drive to a
// second signed-up user, pays on the local card form (a declined card first), saves the label,
// the carrier scans are played, and the recipient's "Confirm receipt" moves custody; the
// recipient ships it back and the owner's receipt ends the loan. Then a void and its refund, a
// label that keeps settling, a quote that runs out on the pay step, and the carrier switched
// off. The service key only sets switches and plays carrier events.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import {
  addSecondAgent, answerDialogs, callAs, connectUsers, passTermsGate, passwordToken, seedUser, serviceCall, signInThroughPopover, signUpUser, startStack, until,
} from "./agent.mjs";
import { checkDialogLooks } from "./looks.mjs";

const PEER = { email: "sam.ship@fennelcrag.test", password: "Sam-Ship-Pass-1!", name: "Sam Ship" };
let stack;
let owner;
let peer;
let ownerTok;
let peerTok;
let ownerId;
let peerId;

const as = (tok, method, path, body) => callAs(stack.hosted, tok, method, path, body);
const rest = (path) => serviceCall(stack.hosted, "GET", path);
const carrier = (body) => serviceCall(stack.hosted, "POST", "/_local/carrier", body);

before(async () => {
  stack = await startStack({ hostedEnv: { FC_HOSTED_AUTOCONFIRM: "1", FC_HOSTED_FAKE_CARRIER: "1", FC_HOSTED_REFUND_DELAY_MS: "3000" }, libraryClock: true });
  owner = stack.library.page;
  await signUpUser(stack.hosted, PEER);
  peer = await addSecondAgent(stack);
  await signInThroughPopover(peer.pop, { email: PEER.email, password: PEER.password });
  await passTermsGate(stack.hosted, peer.pop, PEER.email);
  await peer.page.locator(".lib-rail").waitFor();
  ownerTok = await passwordToken(stack.hosted, seedUser().email, seedUser().password);
  peerTok = await passwordToken(stack.hosted, PEER.email, PEER.password);
  ownerId = ownerTok.user.id;
  peerId = peerTok.user.id;
  await connectUsers(stack.hosted, ownerTok, peerTok, PEER.email);
  // Each side's ship-from address on file.
  await serviceCall(stack.hosted, "PATCH", `/rest/v1/profiles?id=eq.${ownerId}`, { address_line1: "1 Main St", city: "Los Angeles", state: "CA", zip: "90012" });
  await serviceCall(stack.hosted, "PATCH", `/rest/v1/profiles?id=eq.${peerId}`, { address_line1: "9 Elm St", city: "Portland", state: "OR", zip: "97201" });
  await carrier({ switches: { shipping: true } });
  // The switch is read once per page.
  for (const p of [owner, peer.page]) {
    await p.reload();
    await p.locator(".lib-rail").waitFor();
  }
});

after(async () => {
  await stack?.stop();
});

async function newDrive(label) {
  const [d] = await as(ownerTok, "POST", "/rest/v1/hard_drives", { label });
  return d.id;
}
async function openDrive(page, id, tab = "custody") {
  await page.evaluate(({ id, tab }) => { location.hash = `#/drive/${id}/${tab}`; }, { id, tab });
  await page.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  await page.locator(`[data-drive="${id}"]`).waitFor();
}
async function openFlow(page, entry) {
  await page.getByRole("button", { name: "More" }).click();
  await page.getByRole("menuitem", { name: entry }).click();
  const dialog = page.getByRole("dialog", { name: entry === "Ship it to someone" ? "Ship it out" : "Ship it back" });
  await dialog.waitFor();
  await checkDialogLooks(page, "shipping", "[role=dialog][aria-modal=true]");
  return dialog;
}
/** From the who step of an outbound flow to the service step, the recipient picked. */
async function toRates(dialog) {
  await dialog.getByRole("option", { name: PEER.name }).click();
  await dialog.getByText("Send it to").first().waitFor();
  await until("Continue to be enabled", async () => dialog.getByRole("button", { name: "Continue" }).isEnabled());
  await dialog.getByRole("button", { name: "Continue" }).click();
  await dialog.getByRole("heading", { name: "In this box" }).waitFor();
  await dialog.getByRole("button", { name: "Continue" }).click();
  await dialog.getByTestId("rates").waitFor();
}
async function card(dialog, number) {
  const frame = dialog.frameLocator('[data-testid="payment-form"] iframe');
  await frame.getByLabel("Card number").fill(number);
}
async function payButton(dialog) {
  const b = dialog.getByRole("button", { name: /^Pay \$/ });
  await until("the card form", async () => b.isEnabled());
  return b;
}
async function buyLabel(page, id) {
  await openDrive(page, id);
  const dialog = await openFlow(page, "Ship it to someone");
  await toRates(dialog);
  await dialog.getByRole("button", { name: /^Pay \$/ }).click();
  await card(dialog, "4242 4242 4242 4242");
  await (await payButton(dialog)).click();
  await dialog.getByTestId("label-done").waitFor();
  return dialog;
}
const shipmentOf = async (id) => (await rest(`/rest/v1/drive_shipments?drive_ids=cs.{${id}}&order=created_at.desc&select=*`))[0];

test("shipping a drive to a connection: rates, fees, a declined card, the label saved, delivery confirmed by the recipient, then shipped back", async () => {
  const id = await newDrive("SHIP-A");
  await openDrive(owner, id);
  const quotes = [];
  const onRequest = (r) => {
    if (!r.url().includes("/functions/v1/shipping-quote")) return;
    const body = JSON.parse(r.postData() ?? "{}");
    if (body.mode === "quote") quotes.push(body);
  };
  owner.on("request", onRequest);
  const dialog = await openFlow(owner, "Ship it to someone");
  await toRates(dialog);
  // A box changed on the service step asks for new rates with that box and the same addresses.
  const box = dialog.locator(".sh-reprice");
  assert.equal(await box.getByRole("button", { name: "Re-price with this box" }).count(), 0, "nothing to re-price before an edit");
  await box.getByRole("button", { name: "Edit" }).click();
  await box.getByLabel("lb").fill("3");
  await box.getByText("3 lb").first().waitFor();
  await box.getByRole("button", { name: "Re-price with this box" }).click();
  await until("the re-priced quote", () => quotes.length === 2);
  await box.getByRole("button", { name: "Re-price with this box" }).waitFor({ state: "detached" });
  owner.off("request", onRequest);
  assert.equal(quotes[0].package, undefined, "the first quote takes the service's box");
  assert.equal(quotes[1].package.weight_oz, 3 * 16 + 8);
  assert.equal(quotes[1].keepMine, true);
  assert.deepEqual([quotes[1].from, quotes[1].to, quotes[1].recipientTarget], [quotes[0].from, quotes[0].to, quotes[0].recipientTarget]);
  await dialog.getByTestId("rates").waitFor();
  // At most 5 of the 7 rates, by price; the test carrier says so.
  const prices = await dialog.getByTestId("rates").locator(".sh-price").allTextContents();
  assert.equal(prices.length, 5);
  assert.deepEqual(prices, [...prices].sort((a, b) => Number(a.slice(1)) - Number(b.slice(1))));
  await dialog.getByText("Test carrier: this label is not real postage").waitFor();
  await dialog.getByRole("button", { name: "See all 7 options" }).click();
  // A service without a signature fee turns signature off.
  await dialog.locator('[data-rate="usps_priority"] input').click();
  await dialog.getByText("Signature and insurance").click();
  await dialog.getByRole("checkbox", { name: /Signature on delivery/ }).check();
  await dialog.locator('[data-rate="ups_ground_saver"] input').click();
  assert.equal(await dialog.getByRole("checkbox", { name: /Signature on delivery/ }).isChecked(), false);
  await dialog.getByText("Not available for this service").waitFor();
  // Insurance: $250 adds $2.50, $50 $1.00, $10,000 $50.00 (UPS Ground Saver is $10.25).
  for (const [value, total] of [["250", "$12.75"], ["50", "$11.25"], ["10000", "$60.25"]]) {
    await dialog.getByLabel("Declared value").fill(value);
    await dialog.getByRole("button", { name: `Pay ${total}` }).waitFor();
  }
  await dialog.getByLabel("Declared value").fill("250");
  await dialog.getByRole("button", { name: "Pay $12.75" }).click();
  // The service's amount is what the pay step charges.
  await dialog.getByText("Total").waitFor();
  await card(dialog, "4000 0000 0000 0002");
  await (await payButton(dialog)).click();
  await dialog.getByRole("alert").getByText("Your card was declined.").waitFor();
  assert.equal((await shipmentOf(id)).status, "awaiting_payment");
  await card(dialog, "4242 4242 4242 4242");
  await (await payButton(dialog)).click();
  await dialog.getByTestId("label-done").waitFor();
  await dialog.getByText("Paid").first().waitFor();
  const s = await shipmentOf(id);
  assert.equal(s.status, "label_created");
  assert.equal(s.total_cents, 1275);
  const path = join(stack.agent.home, `shipping-label-${s.tracking_number}.pdf`);
  await answerDialogs(stack, "library", [path]);
  await dialog.getByRole("button", { name: "Download label" }).click();
  await until("the label saved", () => existsSync(path) && readFileSync(path).subarray(0, 5).toString() === "%PDF-");
  await dialog.getByRole("button", { name: "Done" }).click();
  // Until the recipient confirms, the drive stays with its owner.
  await owner.getByTestId("shipment-line").getByText("Label ready").waitFor();
  assert.deepEqual(await rest(`/rest/v1/drive_shares?drive_id=eq.${id}&select=id`), []);

  await carrier({ shipmentId: s.id, status: "in_transit", location: "SACRAMENTO, CA" });
  // The recipient's overview lists it as incoming.
  await peer.page.evaluate(() => { location.hash = "#/"; });
  await peer.page.evaluate(() => window.fcShell.emit("agent://custody-changed", {}));
  await peer.page.getByTestId("incoming-shipments").getByText("From Test User · UPS Ground Saver").waitFor();
  await carrier({ shipmentId: s.id, status: "delivered", location: "Portland, OR" });
  await owner.evaluate(() => window.fcShell.emit("agent://custody-changed", {}));
  await owner.getByTestId("shipment-line").getByText(/^Delivered/).waitFor();
  const notice = peer.pop.locator('[data-notice="drive_delivered"]');
  await notice.waitFor();
  await notice.getByRole("button", { name: "Confirm receipt" }).click();
  await until("custody with the recipient", async () => (await rest(`/rest/v1/drive_shares?drive_id=eq.${id}&select=recipient_id`))[0]?.recipient_id === peerId);
  const [handed] = await rest(`/rest/v1/drive_custody?drive_id=eq.${id}&returned_at=is.null&select=custody_type,custodian_user_id`);
  assert.deepEqual(handed, { custody_type: "connection_loan", custodian_user_id: peerId });

  // The recipient ships it back; the owner's receipt ends the loan.
  await openDrive(peer.page, id);
  const back = await openFlow(peer.page, "Ship it back");
  await back.getByText("You will get the label by email.").waitFor();
  await until("Continue to be enabled", async () => back.getByRole("button", { name: "Continue" }).isEnabled());
  await back.getByRole("button", { name: "Continue" }).click();
  await back.getByRole("button", { name: "Continue" }).click();
  await back.getByTestId("rates").waitFor();
  await back.getByRole("button", { name: /^Pay \$/ }).click();
  await card(back, "4242 4242 4242 4242");
  await (await payButton(back)).click();
  await back.getByTestId("label-done").waitFor();
  await back.getByRole("button", { name: "Done" }).click();
  const ret = await shipmentOf(id);
  assert.equal(ret.direction, "to_owner");
  await carrier({ shipmentId: ret.id, status: "in_transit", location: "Portland, OR" });
  await carrier({ shipmentId: ret.id, status: "delivered", location: "Los Angeles, CA" });
  await openDrive(owner, id);
  await owner.evaluate(() => window.fcShell.emit("agent://custody-changed", {}));
  await owner.getByTestId("shipment-line").getByRole("button", { name: /^Delivered/ }).click();
  const details = owner.getByTestId("shipment-details");
  await details.getByRole("button", { name: "Confirm receipt" }).click();
  await owner.getByRole("dialog", { name: "Confirm receipt" }).getByRole("button", { name: "Confirm receipt" }).click();
  await until("the loan ended", async () => (await rest(`/rest/v1/drive_shares?drive_id=eq.${id}&select=id`)).length === 0);
});

test("a void shows Voided, then Refunded", async () => {
  const id = await newDrive("SHIP-VOID");
  const dialog = await buyLabel(owner, id);
  await dialog.getByRole("button", { name: "Done" }).click();
  await owner.getByTestId("shipment-line").getByRole("button", { name: "Label ready" }).click();
  const details = owner.getByTestId("shipment-details");
  await details.getByRole("button", { name: "Void label" }).click();
  await owner.getByRole("dialog", { name: "Void label" }).getByRole("button", { name: "Yes, void" }).click();
  await details.getByTestId("shipment-status").getByText("Voided").waitFor();
  await details.getByTestId("shipment-status").getByText("Refunded").waitFor();
  await details.getByRole("button", { name: "Close" }).click();
});

test("a label that keeps settling for 25 s ends with the still-being-created text, not a payment error", async () => {
  const id = await newDrive("SHIP-HOLD");
  await carrier({ switches: { holdLabels: true } });
  try {
    await openDrive(owner, id);
    const dialog = await openFlow(owner, "Ship it to someone");
    await toRates(dialog);
    await dialog.getByRole("button", { name: /^Pay \$/ }).click();
    await card(dialog, "4242 4242 4242 4242");
    await (await payButton(dialog)).click();
    await dialog.getByText("Your payment went through and the label is still being created.", { exact: false }).waitFor();
    assert.equal((await shipmentOf(id)).status, "paid");
    await dialog.getByRole("button", { name: "Close" }).click();
  } finally {
    await carrier({ switches: { holdLabels: false } });
  }
});

test("a quote that runs out on the pay step offers Refresh rates", async () => {
  const id = await newDrive("SHIP-LATE");
  await openDrive(owner, id);
  const dialog = await openFlow(owner, "Ship it to someone");
  await toRates(dialog);
  await dialog.getByRole("button", { name: /^Pay \$/ }).click();
  await payButton(dialog);
  await owner.clock.fastForward("16:00");
  await dialog.getByRole("button", { name: "Refresh rates" }).waitFor();
  await dialog.getByRole("button", { name: "Refresh rates" }).click();
  await dialog.getByTestId("rates").waitFor();
  await dialog.getByRole("button", { name: "Close" }).click();
});

test("carrier off: the flow shows the refusal and records nothing", async () => {
  const id = await newDrive("SHIP-OFF");
  await openDrive(owner, id);
  // The page read the switch when it loaded; the service checks it again on every call.
  await carrier({ switches: { shipping: false } });
  try {
    const dialog = await openFlow(owner, "Ship it to someone");
    await dialog.getByRole("alert").getByText("Shipping is not available in this environment.").waitFor();
    assert.deepEqual(await rest(`/rest/v1/drive_shipments?drive_ids=cs.{${id}}&select=id`), []);
    await dialog.getByRole("button", { name: "Close" }).click();
  } finally {
    await carrier({ switches: { shipping: true } });
  }
});
