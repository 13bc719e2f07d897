// The shipping flow: a dialog that buys a prepaid label for drives, in the steps loading, offer,
// who, box, service, pay and done. Every price, address check, payment and label comes from the
// hosted shipping functions; the dialog keeps no state of its own beyond the open flow.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState } from "react";
import { hosted } from "../hosted";
import { setConnectionsClient, type ConnectedTeamMember } from "../connections";
import { loadRecipientDirectory, recipientOf, type Recipient } from "../custody/loans";
import {
  addressComplete,
  callShipping,
  COMMITMENT,
  deliveryText,
  fetchShipment,
  FINAL,
  insuranceFeeCents,
  money,
  shortRates,
  signatureAvailable,
  ShippingError,
  TIER_TITLES,
  tierOf,
  totalCents,
  type Address,
  type Direction,
  type Rate,
  fetchLabelFile,
} from ".";
import { mountPaymentForm, type PaymentForm } from "./payment";
import { saveBytesWithDialog } from "../labels/save";
import { useMe } from "../custody/common";
import { PeoplePicker } from "../custody/PeoplePicker";
import { Button, Dialog } from "../ui";
import "./shipping.css";

export interface ShipRequest {
  driveIds: string[];
  direction?: Direction;
  recipient?: Recipient | null;
  dueDate?: string | null;
  loanTerms?: { canSnapshot: boolean; canEditDetails: boolean } | null;
  /** The drive's team, for the recipient list. */
  teamId?: string | null;
}

type Step = "loading" | "offer" | "who" | "box" | "service" | "pay" | "done";
const DOTS: Step[] = ["who", "box", "service", "pay"];

interface Ctx {
  drives: { id: string; label: string | null; brand: string | null; model: string | null; capacity_gb: number | null }[];
  companions: {
    id: string;
    label: string | null;
    brand: string | null;
    model: string | null;
    capacity_gb: number | null;
    active_shipment_id: string | null;
    active_shipment_status: string | null;
  }[];
  defaultDirection: Direction;
  from: { address: Address };
  to: { address: Address };
  package: Pkg & { note?: string };
  recipient: { address: Address | null; hasAddress: boolean; error: string | null } | null;
  atRest: boolean;
  actorSide: "owner" | "holder";
  outboundInProgressId: string | null;
  outboundInProgressTo: string | null;
  ownerName: string | null;
  holderName: string | null;
  holderEmail: string | null;
  needsOfferAccept?: boolean;
  offer?: { drives: string[]; ownerName: string | null };
}
interface Pkg {
  weight_oz: number;
  length_in: number;
  width_in: number;
  height_in: number;
}
interface Quote {
  shipmentId: string;
  from: Address;
  to: Address;
  rates: Rate[];
  quoteExpiresAt: string;
  insurance: { maxDeclaredCents: number; suggestedDeclaredCents?: number };
  providerMode?: string;
  recipientName?: string | null;
}
interface Label {
  shipmentId: string;
  status: string;
  carrier: string | null;
  serviceLabel: string | null;
  trackingNumber: string | null;
  trackingUrl: string | null;
  hasLabel: boolean;
  hasQr: boolean;
  labelBrokerId: string | null;
  holderEmail: string | null;
  totalCents: number | null;
}

const msg = (e: unknown, fallback: string) =>
  e instanceof ShippingError && e.message !== "Shipping request failed"
    ? e.message
    : e instanceof Error && !(e instanceof ShippingError)
      ? fallback
      : fallback;
const weightText = (oz: number) => `${Math.floor(oz / 16)} lb ${oz % 16} oz`;
const capText = (gb: number | null) => (gb ? (gb >= 1000 ? `${Math.round(gb / 1000)} TB` : `${gb} GB`) : "");

export function ShippingDialog({
  request,
  onClose,
  onDone,
}: {
  request: ShipRequest;
  onClose: () => void;
  onDone: (shipmentId: string) => void;
}) {
  const me = useMe();
  const [step, setStep] = useState<Step>("loading");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [ctx, setCtx] = useState<Ctx | null>(null);
  const [direction, setDirection] = useState<Direction>(request.direction ?? "to_recipient");
  const [driveIds, setDriveIds] = useState<string[]>(request.driveIds);
  const [from, setFrom] = useState<Address>({});
  const [to, setTo] = useState<Address>({});
  const [toEdited, setToEdited] = useState(false);
  const [editing, setEditing] = useState<"from" | "to" | null>(null);
  const [pkg, setPkg] = useState<Pkg | null>(null);
  const [pkgEdited, setPkgEdited] = useState(false);
  // The box was changed on the service step after the rates shown were quoted.
  const [reprice, setReprice] = useState(false);
  const [recipient, setRecipient] = useState<Recipient | null>(request.recipient ?? null);
  const [needsAddr, setNeedsAddr] = useState(false);
  const [dueDate, setDueDate] = useState<string | null>(request.dueDate ?? null);
  const [quote, setQuote] = useState<Quote | null>(null);
  const [rateId, setRateId] = useState<string | null>(null);
  const [showAll, setShowAll] = useState(false);
  const [signature, setSignature] = useState(false);
  const [declared, setDeclared] = useState(0);
  const [expired, setExpired] = useState(false);
  const [suggest, setSuggest] = useState<{ from?: Address | null; to?: Address | null } | null>(null);
  const [keepMine, setKeepMine] = useState(false);
  const [checkout, setCheckout] = useState<{ clientSecret: string; amountCents: number } | null>(null);
  const [paying, setPaying] = useState(false);
  const [label, setLabel] = useState<Label | null>(null);
  const [qrUrl, setQrUrl] = useState<string | null>(null);
  const [key, setKey] = useState<string | null>(null);
  const [teamMembers, setTeamMembers] = useState(new Map<string, ConnectedTeamMember[]>());
  const seq = useRef(0);
  const outbound = direction === "to_recipient";

  const dirQ = useQuery({
    queryKey: ["recipientDirectory", "ship", request.driveIds[0], me?.userId ?? ""],
    enabled: !!me && outbound && !request.recipient,
    queryFn: () => {
      setConnectionsClient(hosted());
      return loadRecipientDirectory({ id: request.driveIds[0], team_id: request.teamId ?? null }, me!.userId);
    },
  });

  const targetOf = (r: Recipient | null) => (r ? (r.kind === "contact" ? { contactId: r.id } : { userId: r.id }) : null);

  const loadContext = async (o: { accept?: boolean; dir?: Direction; who?: Recipient | null; ids?: string[] } = {}) => {
    const n = ++seq.current;
    const d = o.dir ?? direction;
    const who = o.who !== undefined ? o.who : recipient;
    const c = await callShipping<Ctx>("shipping-quote", {
      mode: "context",
      driveIds: o.ids ?? driveIds,
      acceptOffers: o.accept === true,
      direction: request.direction || o.dir ? d : undefined,
      recipientTarget: d === "to_recipient" ? targetOf(who) : null,
      from,
    });
    if (n !== seq.current) return null;
    return c;
  };

  const applyContext = (c: Ctx, d: Direction) => {
    setCtx(c);
    if (d === "to_recipient") {
      setFrom((f) => (addressComplete(f) ? f : c.to.address));
      if (!toEdited) setTo(c.recipient?.address ?? {});
      setNeedsAddr(!!c.recipient && !c.recipient.hasAddress);
      if (c.recipient?.error) setError(c.recipient.error);
    } else {
      setFrom(c.from.address);
      setTo(c.to.address);
    }
    if (!pkgEdited) setPkg(c.package);
  };

  useEffect(() => {
    let live = true;
    (async () => {
      setStep("loading");
      setError(null);
      try {
        const c = await loadContext({ dir: request.direction });
        if (!live || !c) return;
        if (c.needsOfferAccept) {
          setCtx(c);
          setStep("offer");
          return;
        }
        const d = request.direction ?? c.defaultDirection;
        setDirection(d);
        applyContext(c, d);
        setStep("who");
      } catch (e) {
        if (!live) return;
        setError(msg(e, "Could not start shipping."));
        setStep("who");
      }
    })();
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the dialog starts again only for other drives
  }, [request.driveIds.join(",")]);

  // The quote runs out: checked every 15 s while one is held.
  useEffect(() => {
    if (!quote) return;
    const check = () => setExpired(Date.now() >= new Date(quote.quoteExpiresAt).getTime());
    check();
    const t = setInterval(check, 15_000);
    return () => clearInterval(t);
  }, [quote]);

  const chooseRecipient = async (k: string) => {
    setKey(k);
    const r = dirQ.data ? recipientOf(k, dirQ.data, teamMembers) : null;
    setRecipient(r);
    setToEdited(false);
    setError(null);
    if (!r) return;
    try {
      const c = await loadContext({ dir: "to_recipient", who: r });
      if (c) applyContext(c, "to_recipient");
    } catch (e) {
      setError(msg(e, "Could not start shipping."));
    }
  };

  const whoBlock = (): string | null => {
    if (!ctx) return "Could not start shipping.";
    if (outbound && ctx.outboundInProgressId) return `This drive is already on its way to ${ctx.outboundInProgressTo || "someone"}.`;
    if (!pkg || !(pkg.weight_oz > 0 && pkg.length_in > 0 && pkg.width_in > 0 && pkg.height_in > 0))
      return "The package needs a weight and a size. Tap the weight on the ticket.";
    if ((from.country || "US") !== "US" || (to.country || "US") !== "US") return "Shipping is US only for now.";
    if (outbound) {
      if (!addressComplete(from)) return "Add your address to continue.";
      if (!recipient) return "Pick who this drive is going to.";
      if ((needsAddr || toEdited) && !addressComplete(to))
        return recipient.name ? `Add ${recipient.name}'s address to continue.` : "Add their address to continue.";
    } else {
      if (!addressComplete(from) && !addressComplete(to)) return "Add both addresses to continue.";
      if (!addressComplete(to)) return `Add ${ctx.ownerName || "the owner"}'s address to continue.`;
      if (!addressComplete(from)) return `Add ${ctx.holderName || "the holder"}'s address to continue.`;
    }
    if (suggest) return "The carrier suggests a small correction.";
    return null;
  };

  const getQuote = async (o: { accept?: boolean; keep?: boolean } = {}) => {
    if (outbound && !recipient) {
      setError("Pick who this drive is going to.");
      setStep("who");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const lt = request.loanTerms ?? { canSnapshot: true, canEditDetails: false };
      const q = await callShipping<
        Quote & {
          needsAddressConfirm?: boolean;
          verification?: { from?: { suggested?: Address | null }; to?: { suggested?: Address | null } };
        }
      >("shipping-quote", {
        mode: "quote",
        driveIds,
        direction,
        recipientTarget: outbound ? targetOf(recipient) : undefined,
        from,
        to: outbound && !toEdited && !needsAddr ? {} : to,
        package: pkgEdited ? pkg : undefined,
        acceptSuggestions: o.accept === true,
        keepMine: o.keep === true || keepMine,
        dueDate: outbound ? dueDate : undefined,
        loanTerms: outbound
          ? { canSnapshot: lt.canSnapshot, canEditDetails: lt.canEditDetails, recipientTeamId: recipient?.peerTeamId ?? null }
          : undefined,
        recipientName: recipient?.name,
      });
      if (q.needsAddressConfirm) {
        setSuggest({ from: q.verification?.from?.suggested ?? null, to: q.verification?.to?.suggested ?? null });
        return;
      }
      setSuggest(null);
      setReprice(false);
      setQuote(q);
      setExpired(false);
      setRateId(q.rates[0]?.rate_id ?? null);
      setStep("service");
    } catch (e) {
      const code = e instanceof ShippingError ? e.code : null;
      if (code === "recipient_no_address" || code === "to_incomplete") {
        setNeedsAddr(true);
        setError(msg(e, "Could not get rates."));
        setStep("who");
      } else if (code === "address_invalid") {
        setError(msg(e, "Could not get rates."));
        setStep("who");
      } else setError(msg(e, "Could not get rates."));
    } finally {
      setBusy(false);
    }
  };

  const rate = quote?.rates.find((r) => r.rate_id === rateId) ?? null;
  const sigOn = signature && signatureAvailable(rate);
  const total = rate ? totalCents(rate, sigOn, declared * 100) : 0;

  const startPay = async () => {
    if (!quote || !rate) return;
    setBusy(true);
    setError(null);
    try {
      const c = await callShipping<{ clientSecret: string; amountCents: number }>("shipping-checkout", {
        driveShipping: true,
        shipmentId: quote.shipmentId,
        rateId: rate.rate_id,
        signatureRequired: sigOn,
        insuranceDeclaredCents: declared * 100,
      });
      setCheckout(c);
      setStep("pay");
    } catch (e) {
      setError(msg(e, "Could not start payment."));
    } finally {
      setBusy(false);
    }
  };

  const buyLabel = async (shipmentId: string) => {
    const deadline = Date.now() + 25_000;
    for (;;) {
      try {
        const l = await callShipping<Label>("shipping-buy-label", { shipmentId });
        return l;
      } catch (e) {
        const settling = e instanceof ShippingError && (e.status === 202 || e.code === "in_progress" || e.code === "not_paid");
        if (!settling) throw new ShippingError("Could not create the label.");
      }
      // Still settling: the shipment is read every 2 s until it has a label.
      for (;;) {
        if (Date.now() >= deadline)
          throw new ShippingError(
            "Your payment went through and the label is still being created. It will appear on the drive and in your inbox within a few minutes.",
          );
        await new Promise((r) => setTimeout(r, 2000));
        const s = await fetchShipment(shipmentId).catch(() => null);
        if (s?.status === "label_created") break;
        if (s && FINAL.has(s.status))
          throw new ShippingError(
            s.status === "failed"
              ? s.refund_id
                ? "The label could not be created. You have been refunded."
                : "The label could not be created. Your payment will be refunded."
              : `This shipment is ${s.status.replace(/_/g, " ")}.`,
          );
        if (s?.status === "paid") break;
      }
    }
  };

  const pay = async (form: PaymentForm | null) => {
    if (!form || !quote) return;
    setPaying(true);
    setError(null);
    try {
      await form.confirm();
    } catch (e) {
      setError((e instanceof Error && e.message) || "Payment failed.");
      setPaying(false);
      return;
    }
    setBusy(true);
    try {
      const l = await buyLabel(quote.shipmentId);
      setLabel(l);
      setStep("done");
    } catch (e) {
      setError(e instanceof Error ? e.message : "Could not create the label.");
    } finally {
      setBusy(false);
      setPaying(false);
    }
  };

  useEffect(() => {
    if (step !== "done" || !label?.hasQr) return;
    let url: string | null = null;
    fetchLabelFile({ id: label.shipmentId, tracking_number: label.trackingNumber }, "qr").then(
      (f) => {
        url = URL.createObjectURL(new Blob([f.bytes as BlobPart], { type: "image/png" }));
        setQrUrl(url);
      },
      () => {},
    );
    return () => {
      if (url) URL.revokeObjectURL(url);
    };
  }, [step, label]);

  const download = async (kind: "pdf" | "qr") => {
    if (!label) return;
    try {
      const f = await fetchLabelFile({ id: label.shipmentId, tracking_number: label.trackingNumber }, kind);
      await saveBytesWithDialog(
        f.bytes,
        f.name,
        kind === "pdf" ? { name: "PDF", extensions: ["pdf"] } : { name: "PNG image", extensions: ["png"] },
      );
    } catch {
      setError("Could not download the label. It is in your email too.");
    }
  };

  const swap = async () => {
    const d: Direction = outbound ? "to_owner" : "to_recipient";
    setBusy(true);
    try {
      const c = await loadContext({ dir: d, who: d === "to_owner" ? null : recipient });
      if (!c) return;
      setDirection(d);
      setQuote(null);
      if (d === "to_owner") setRecipient(null);
      applyContext(c, d);
    } catch {
      setError("Could not switch direction.");
    } finally {
      setBusy(false);
    }
  };

  const toggleDrive = async (id: string) => {
    const next = driveIds.includes(id) ? driveIds.filter((x) => x !== id) : [...driveIds, id];
    if (next.length === 0) return;
    const prev = driveIds;
    setDriveIds(next);
    try {
      const c = await loadContext({ ids: next });
      if (c) applyContext(c, direction);
    } catch {
      setDriveIds(prev);
      setError("Could not add that drive.");
    }
  };

  const locked = busy || paying;
  const title = outbound ? "Ship it out" : "Ship it back";
  const subtitle = {
    loading: "",
    offer: "Ownership",
    who: outbound ? "Send it to" : "Ship to",
    box: "In this box",
    service: "Service",
    pay: "Pay",
    done: "Label ready",
  }[step];
  const block = step === "who" ? whoBlock() : null;
  const side = (which: "from" | "to") => {
    const a = which === "from" ? from : to;
    const fallback =
      which === "from"
        ? (outbound ? ctx?.ownerName : ctx?.holderName) || "Sender"
        : (outbound ? recipient?.name : ctx?.ownerName) || "Recipient";
    return (
      <div className="sh-side" data-side={which}>
        <strong>{which === "from" ? "From" : "To"}</strong> <span>{a.name || fallback}</span>
        {addressComplete(a) ? (
          <small>{[a.street1, a.street2, `${a.city}, ${a.state} ${a.zip}`].filter(Boolean).join(" · ")}</small>
        ) : (
          <small>No address yet</small>
        )}
        <button type="button" onClick={() => setEditing(editing === which ? null : which)}>
          {editing === which ? "Done" : "Edit"}
        </button>
        {editing === which && (
          <AddressForm
            value={a}
            onChange={(v) => {
              if (which === "from") setFrom(v);
              else {
                setTo(v);
                setToEdited(true);
              }
              setSuggest(null);
            }}
          />
        )}
      </div>
    );
  };

  return (
    <Dialog
      open
      onOpenChange={(o) => {
        if (!o && !locked && step !== "done") onClose();
      }}
      title={title}
      width={560}
      className="sh-dialog"
      noClose={locked || step === "done"}
      description={subtitle || undefined}
    >
      {DOTS.includes(step) && (
        <div className="cu-dots sh-dots" aria-hidden="true">
          {DOTS.map((s) => (
            <span key={s} className={s === step ? "on" : ""} />
          ))}
        </div>
      )}
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      {step === "loading" && <p>Loading…</p>}

      {step === "offer" && ctx?.offer && (
        <>
          <p>
            Accept ownership of {ctx.offer.drives.length > 1 ? "them" : ctx.offer.drives.join(", ")} from{" "}
            {ctx.offer.ownerName || "the current owner"}, then we email them a prepaid label to send it back to you.
          </p>
          <p className="cu-muted">Custody stays with them until you confirm the drive has arrived.</p>
          <div className="cu-buttons">
            <button type="button" onClick={onClose}>
              Not now
            </button>
            <button
              type="button"
              className="primary"
              disabled={busy}
              onClick={async () => {
                setBusy(true);
                try {
                  const c = await loadContext({ accept: true });
                  if (c) {
                    setDirection(request.direction ?? c.defaultDirection);
                    applyContext(c, request.direction ?? c.defaultDirection);
                    setStep("who");
                  }
                } catch (e) {
                  setError(msg(e, "Could not start shipping."));
                } finally {
                  setBusy(false);
                }
              }}
            >
              Accept ownership
            </button>
          </div>
        </>
      )}

      {step === "who" && (
        <>
          <div className="sh-ticket">
            {side("from")}
            {side("to")}
            <div className="sh-facts">
              <span>
                {driveIds.length} drive{driveIds.length === 1 ? "" : "s"}
              </span>
              {pkg && (
                <button type="button" className="cu-link" onClick={() => setStep("box")}>
                  {weightText(pkg.weight_oz)} packed
                </button>
              )}
              <span className="cu-muted">service and price come next</span>
            </div>
          </div>
          {outbound ? (
            recipient ? (
              <div className="sh-row">
                <span>Send it to</span> <strong>{recipient.name || "Chosen"}</strong>
                {!request.recipient && (
                  <button
                    type="button"
                    onClick={() => {
                      setRecipient(null);
                      setKey(null);
                    }}
                  >
                    Change
                  </button>
                )}
              </div>
            ) : dirQ.data && dirQ.data.connections.length === 0 && dirQ.data.contacts.length === 0 ? (
              <p>Nobody to send it to yet. Add a connection or a contact first.</p>
            ) : (
              <>
                <p>Send it to</p>
                <PeoplePicker
                  directory={dirQ.data ? { ...dirQ.data, teamMembers: [] } : null}
                  value={key}
                  onChange={(k) => void chooseRecipient(k)}
                  teamMembers={teamMembers}
                  onTeamMembers={(t, m) => setTeamMembers((p) => new Map(p).set(t, m))}
                />
              </>
            )
          ) : ctx?.actorSide === "owner" ? (
            <p>
              {ctx.holderEmail
                ? `The prepaid label goes to ${ctx.holderEmail}, who packs and drops it off.`
                : `${ctx.holderName || "The holder"} has no email on file, so we cannot send them the label.`}
            </p>
          ) : (
            <p>You will get the label by email. Pack the drive and drop it off.</p>
          )}
          {outbound && !request.loanTerms && recipient && (
            <label className="sh-row">
              Back by{" "}
              <input type="date" aria-label="Back by" value={dueDate ?? ""} onChange={(e) => setDueDate(e.currentTarget.value || null)} />
              {dueDate && (
                <button type="button" onClick={() => setDueDate(null)}>
                  Clear
                </button>
              )}
            </label>
          )}
          {ctx?.actorSide === "owner" && !ctx.atRest && (
            <button type="button" className="cu-link" disabled={busy} onClick={() => void swap()}>
              {outbound ? "Actually, they are sending it back" : "Sending it to them instead? Swap"}
            </button>
          )}
          {suggest && (
            <div className="sh-suggest">
              <p>The carrier suggests a small correction.</p>
              {(["from", "to"] as const).map((w) =>
                suggest[w] ? (
                  <p key={w}>
                    <span>You entered</span> {(w === "from" ? from : to).street1} · <span>Suggested</span> {suggest[w]!.street1}
                  </p>
                ) : null,
              )}
              <button
                type="button"
                onClick={() => {
                  if (suggest.from) setFrom(suggest.from);
                  if (suggest.to) {
                    setTo(suggest.to);
                    setToEdited(true);
                  }
                  setSuggest(null);
                  setKeepMine(true);
                }}
              >
                Use suggested
              </button>
              <button
                type="button"
                onClick={() => {
                  setSuggest(null);
                  setKeepMine(true);
                }}
              >
                Keep mine
              </button>
            </div>
          )}
          {block && <p className="sh-reason">{block}</p>}
          <div className="cu-buttons">
            <button type="button" className="primary" disabled={!!block || busy} onClick={() => setStep("box")}>
              Continue
            </button>
          </div>
        </>
      )}

      {step === "box" && ctx && pkg && (
        <>
          <h3>In this box</h3>
          {[...ctx.drives, ...ctx.companions.filter((c) => !ctx.drives.some((d) => d.id === c.id))].map((d) => {
            const comp = "active_shipment_status" in d ? (d as Ctx["companions"][number]) : null;
            const on = driveIds.includes(d.id);
            const taken =
              comp?.active_shipment_id && !on
                ? ["paid", "label_created"].includes(comp.active_shipment_status ?? "")
                  ? "Label already bought"
                  : ["in_transit", "out_for_delivery"].includes(comp.active_shipment_status ?? "")
                    ? "Already in transit"
                    : "Already on a shipment"
                : null;
            return (
              <label key={d.id} className="sh-drive">
                <input
                  type="checkbox"
                  checked={on}
                  disabled={!!taken || busy || (on && driveIds.length === 1)}
                  onChange={() => void toggleDrive(d.id)}
                />
                {d.label || "Drive"} <small>{[d.brand, d.model, capText(d.capacity_gb)].filter(Boolean).join(" ")}</small>
                {taken && <small> {taken}</small>}
              </label>
            );
          })}
          <h3>Package</h3>
          <PackageEditor
            pkg={pkg}
            note={pkgEdited ? "Your box." : (ctx.package.note ?? "")}
            onChange={(p) => {
              setPkg(p);
              setPkgEdited(true);
            }}
          />
          <div className="cu-buttons">
            <button type="button" onClick={() => setStep("who")} disabled={busy}>
              Back
            </button>
            <button type="button" className="primary" disabled={busy} onClick={() => void getQuote()}>
              {busy ? "Getting rates…" : "Continue"}
            </button>
          </div>
          {suggest && (
            <div className="sh-suggest">
              <p>The carrier suggests a small correction.</p>
              <button type="button" onClick={() => void getQuote({ accept: true, keep: true })}>
                Use suggested
              </button>
              <button
                type="button"
                onClick={() => {
                  setKeepMine(true);
                  void getQuote({ keep: true });
                }}
              >
                Keep mine
              </button>
            </div>
          )}
        </>
      )}

      {step === "service" && quote && (
        <>
          {quote.providerMode === "test" && (
            <p className="sh-test">
              Test carrier: this label is not real postage, but your card is charged for real. Void it afterwards for a full refund.
            </p>
          )}
          {expired && <p className="sh-reason">Rates expired. Refresh to continue.</p>}
          <RateList
            rates={quote.rates}
            chosen={rateId}
            all={showAll}
            disabled={expired}
            onChoose={(id) => {
              setRateId(id);
              const r = quote.rates.find((x) => x.rate_id === id);
              if (!signatureAvailable(r ?? null)) setSignature(false);
            }}
          />
          <button type="button" className="cu-link" onClick={() => setShowAll(!showAll)}>
            {showAll ? "Show fewer" : `See all ${quote.rates.length} options`}
          </button>
          {pkg && ctx && (
            <div className="sh-reprice">
              <PackageEditor
                pkg={pkg}
                note={pkgEdited ? "Your box." : (ctx.package.note ?? "")}
                onChange={(p) => {
                  setPkg(p);
                  setPkgEdited(true);
                  setReprice(true);
                }}
              />
              {reprice && (
                <Button size="sm" disabled={busy} onClick={() => void getQuote({ keep: true })}>
                  {busy ? "Getting rates…" : "Re-price with this box"}
                </Button>
              )}
            </div>
          )}
          <details className="sh-extras">
            <summary>
              Signature and insurance{" "}
              <span className="cu-muted">
                {sigOn && declared > 0
                  ? `Signature · $${declared} insured`
                  : sigOn
                    ? "Signature"
                    : declared > 0
                      ? `$${declared} insured`
                      : "None"}
              </span>
            </summary>
            <label>
              <input
                type="checkbox"
                checked={sigOn}
                disabled={!signatureAvailable(rate)}
                onChange={(e) => setSignature(e.currentTarget.checked)}
              />{" "}
              Signature on delivery{" "}
              <small>
                {signatureAvailable(rate)
                  ? `Adds proof of who signed for it · + ${money(rate!.signature_fee_cents!)}`
                  : "Not available for this service"}
              </small>
            </label>
            <label>
              Declared value{" "}
              <input
                type="number"
                aria-label="Declared value"
                min={0}
                step={10}
                max={quote.insurance.maxDeclaredCents / 100}
                value={declared || ""}
                placeholder={
                  quote.insurance.suggestedDeclaredCents
                    ? `Replacement est. $${Math.round(quote.insurance.suggestedDeclaredCents / 100)}`
                    : "Optional"
                }
                onChange={(e) =>
                  setDeclared(Math.max(0, Math.min(quote.insurance.maxDeclaredCents / 100, Math.floor(Number(e.currentTarget.value) || 0))))
                }
              />
              <small>
                Covers the hardware, not the data on it. Up to ${quote.insurance.maxDeclaredCents / 100}. +{" "}
                {money(insuranceFeeCents(declared * 100))}
              </small>
            </label>
          </details>
          <div className="cu-buttons">
            <button type="button" onClick={() => setStep("box")} disabled={busy}>
              Back
            </button>
            {expired ? (
              <button type="button" className="primary" disabled={busy} onClick={() => void getQuote({ keep: true })}>
                Refresh rates
              </button>
            ) : (
              <button type="button" className="primary" disabled={!rate || busy} onClick={() => void startPay()}>
                Pay {money(total)}
              </button>
            )}
          </div>
        </>
      )}

      {step === "pay" && quote && rate && checkout && (
        <PayStep
          rate={rate}
          sigOn={sigOn}
          declared={declared}
          total={total}
          checkout={checkout}
          expired={expired}
          paying={paying}
          busy={busy}
          onPay={(f) => void pay(f)}
          onRefresh={() => void getQuote({ keep: true })}
          onBack={() => setStep("service")}
          onError={setError}
        />
      )}

      {step === "done" &&
        (label ? (
          <div className="sh-done" data-testid="label-done">
            <div className="sh-ticket sh-paid">
              <strong>Paid</strong> {label.totalCents != null && money(label.totalCents)} · {label.serviceLabel ?? label.carrier}
              <p>
                Tracking {label.trackingNumber}{" "}
                {label.trackingUrl && (
                  <a href={label.trackingUrl} target="_blank" rel="noreferrer">
                    Track
                  </a>
                )}
              </p>
            </div>
            {label.hasQr && (
              <div className="sh-qr">
                {qrUrl && <img src={qrUrl} alt="USPS Label Broker QR code" width={160} height={160} />}
                <p>Show this at any Post Office</p>
                <p className="cu-muted">No printer needed. They scan it and print the label for your packed box.</p>
                {label.labelBrokerId && <p>{label.labelBrokerId}</p>}
                {/* No share sheet here: the QR image is saved instead. */}
                <button type="button" onClick={() => void download("qr")}>
                  Share
                </button>
              </div>
            )}
            {label.holderEmail && <p>We emailed it to {label.holderEmail}.</p>}
            <div className="cu-buttons">
              {label.hasLabel && (
                <button type="button" onClick={() => void download("pdf")}>
                  Download label
                </button>
              )}
              <button type="button" className="primary" onClick={() => onDone(label.shipmentId)}>
                Done
              </button>
            </div>
          </div>
        ) : (
          <p>No label yet.</p>
        ))}
    </Dialog>
  );
}

function AddressForm({ value, onChange }: { value: Address; onChange: (a: Address) => void }) {
  const f = (k: keyof Address, label: string, ph: string) => (
    <label>
      {label}
      <input
        aria-label={label}
        placeholder={ph}
        value={String(value[k] ?? "")}
        onChange={(e) =>
          onChange({ ...value, [k]: k === "state" || k === "country" ? e.currentTarget.value.toUpperCase() : e.currentTarget.value })
        }
      />
    </label>
  );
  return (
    <div className="sh-address">
      {f("name", "Name", "")}
      {f("street1", "Address Line 1", "123 Main St")}
      {f("street2", "Address Line 2 (optional)", "Apt 4B")}
      {f("city", "City", "Los Angeles")}
      {f("state", "State", "CA")}
      {f("zip", "ZIP", "90012")}
      {f("country", "Country", "US")}
      {f("phone", "Phone (carriers ask for one)", "")}
    </div>
  );
}

function PackageEditor({ pkg, note, onChange }: { pkg: Pkg; note: string; onChange: (p: Pkg) => void }) {
  const [open, setOpen] = useState(false);
  const up = (v: string) => Math.max(0, Math.ceil(Number(v) || 0));
  return (
    <div className="sh-package">
      <span>
        {weightText(pkg.weight_oz)} · {pkg.length_in} × {pkg.width_in} × {pkg.height_in} in
      </span>{" "}
      <button type="button" onClick={() => setOpen(!open)}>
        Edit
      </button>
      <p className="cu-muted">{note} Change it if your box is different.</p>
      {open && (
        <div className="sh-pkg-edit">
          <span>Packed weight</span>
          <label>
            <input
              aria-label="lb"
              type="number"
              min={0}
              value={Math.floor(pkg.weight_oz / 16)}
              onChange={(e) => onChange({ ...pkg, weight_oz: up(e.currentTarget.value) * 16 + (pkg.weight_oz % 16) })}
            />{" "}
            lb
          </label>
          <label>
            <input
              aria-label="oz"
              type="number"
              min={0}
              max={15}
              value={pkg.weight_oz % 16}
              onChange={(e) =>
                onChange({ ...pkg, weight_oz: Math.floor(pkg.weight_oz / 16) * 16 + Math.min(15, up(e.currentTarget.value)) })
              }
            />{" "}
            oz
          </label>
          <span>Box size, inches</span>
          {(["length_in", "width_in", "height_in"] as const).map((k, i) => (
            <input
              key={k}
              aria-label={["L", "W", "H"][i]}
              type="number"
              min={0}
              value={pkg[k]}
              onChange={(e) => onChange({ ...pkg, [k]: up(e.currentTarget.value) })}
            />
          ))}
          <p className="cu-muted">Carriers charge by the whole inch and round a part inch up, so measure to the next inch.</p>
        </div>
      )}
    </div>
  );
}

function RateList({
  rates,
  chosen,
  all,
  disabled,
  onChoose,
}: {
  rates: Rate[];
  chosen: string | null;
  all: boolean;
  disabled: boolean;
  onChoose: (id: string) => void;
}) {
  const short = useMemo(() => shortRates(rates, chosen), [rates, chosen]);
  const lowest = Math.min(...short.map((r) => r.price_cents));
  const today = new Date();
  const row = (r: Rate) => (
    <label key={r.rate_id} className="sh-rate" data-rate={r.rate_id}>
      <input type="radio" name="rate" checked={r.rate_id === chosen} disabled={disabled} onChange={() => onChoose(r.rate_id)} />
      <span className="sh-rate-name">{r.service_label}</span>
      {r.price_cents === lowest && <span className="sh-badge">Cheapest</span>}
      {r.qr_capable && <span className="sh-badge">No printer needed</span>}
      <small>
        {deliveryText(r, today) ?? "Delivery estimate unavailable"}
        {r.commitment ? ` · ${COMMITMENT[r.commitment]}` : ""}
        {r.container_label ? ` · ${r.container_pickup || "Free box at the carrier"}` : ""}
      </small>
      <span className="sh-price">{money(r.price_cents)}</span>
    </label>
  );
  if (!all)
    return (
      <div className="sh-rates" data-testid="rates">
        {short.map(row)}
      </div>
    );
  return (
    <div className="sh-rates" data-testid="rates">
      {TIER_TITLES.map(([tier, title]) => {
        const list = rates.filter((r) => tierOf(r) === tier).sort((a, b) => a.price_cents - b.price_cents);
        return list.length ? (
          <div key={tier}>
            <h4>{title}</h4>
            {list.map(row)}
          </div>
        ) : null;
      })}
    </div>
  );
}

function PayStep({
  rate,
  sigOn,
  declared,
  total,
  checkout,
  expired,
  paying,
  busy,
  onPay,
  onRefresh,
  onBack,
  onError,
}: {
  rate: Rate;
  sigOn: boolean;
  declared: number;
  total: number;
  checkout: { clientSecret: string; amountCents: number };
  expired: boolean;
  paying: boolean;
  busy: boolean;
  onPay: (f: PaymentForm | null) => void;
  onRefresh: () => void;
  onBack: () => void;
  onError: (t: string) => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const form = useRef<PaymentForm | null>(null);
  const [ready, setReady] = useState(false);
  useEffect(() => {
    if (!box.current) return;
    const f = mountPaymentForm(box.current, checkout.clientSecret);
    form.current = f;
    let done = false;
    const t = setTimeout(() => {
      if (!done) onError("Payment form took too long to load. Please try again.");
    }, 10_000);
    f.ready.then(
      () => {
        done = true;
        setReady(true);
      },
      (e) => {
        done = true;
        onError((e instanceof Error && e.message) || "Failed to load payment form.");
      },
    );
    return () => {
      clearTimeout(t);
      f.unmount();
      form.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the payment form is mounted once per checkout; the error callback is new each render
  }, [checkout.clientSecret]);
  const fee = insuranceFeeCents(declared * 100);
  return (
    <>
      <div className="sh-ticket sh-breakdown">
        <p>
          <span>{rate.service_label}</span> <span>{money(rate.price_cents)}</span>
        </p>
        <p>
          <span>Signature on delivery</span> <span>{sigOn ? money(rate.signature_fee_cents!) : "Not added"}</span>
        </p>
        <p>
          <span>Insurance</span> <span>{fee > 0 ? money(fee) : "Not added"}</span>
        </p>
        <p>
          <strong>Total</strong> <strong>{money(checkout.amountCents)}</strong>
        </p>
        {checkout.amountCents !== total && (
          <p className="sh-reason" role="status">
            The service's price, {money(checkout.amountCents)}, differs from the {money(total)} shown before. You pay{" "}
            {money(checkout.amountCents)}.
          </p>
        )}
      </div>
      <div ref={box} className="sh-payform" data-testid="payment-form" />
      {busy && paying && <p>Creating label</p>}
      <div className="cu-buttons">
        <button type="button" onClick={onBack} disabled={paying || busy}>
          Back
        </button>
        {expired && !paying ? (
          <button type="button" className="primary" onClick={onRefresh}>
            Refresh rates
          </button>
        ) : (
          <button type="button" className="primary" disabled={!ready || paying || busy} onClick={() => onPay(form.current)}>
            {paying ? "Paying…" : `Pay ${money(checkout.amountCents)}`}
          </button>
        )}
      </div>
    </>
  );
}
