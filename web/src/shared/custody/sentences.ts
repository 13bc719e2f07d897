// One line of text for each custody event, as the chain panel and the drive reports show it.
import type { CustodyEvent, PersonSnapshot } from "./chain";

function env(): Record<string, string | undefined> {
  return (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};
}

/** The e-mail domain the hosted service gives closed accounts (a build setting). */
export function closedAccountDomain(): string {
  return (env().VITE_FC_CLOSED_ACCOUNT_DOMAIN ?? "deleted.fennelcrag.com").trim().toLowerCase();
}

const str = (v: unknown): string | null => (typeof v === "string" && v.trim() !== "" ? v.trim() : null);
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : Number(v) || 0);
const NUMBER = new Intl.NumberFormat();
// Counts repeat along a chain; each is formatted once (at most 4,096 kept).
const COUNTS = new Map<number, string>();
const count = (n: number) => {
  if (Object.is(n, -0)) return NUMBER.format(n); // a map takes -0 and 0 for one key
  let text = COUNTS.get(n);
  if (text === undefined) {
    text = NUMBER.format(n);
    if (COUNTS.size < 4096) COUNTS.set(n, text);
  }
  return text;
};
const plural = (n: number, one: string, many = one + "s") => `${count(n)} ${n === 1 ? one : many}`;
const files = (n: number) => plural(n, "file");
const q = (s: string) => `"${s}"`;

const personName = (p: PersonSnapshot | null | undefined): string | null => str(p?.full_name) ?? str(p?.email);

export interface SentenceOptions {
  /** The drive's display name; else the event's drive snapshot. */
  driveName?: string | null;
  /** The closed-account e-mail domain; the build setting unless given. */
  closedDomain?: string;
}

export function eventSentence(e: CustodyEvent, opts: SentenceOptions = {}): string {
  const m = (e.metadata ?? {}) as Record<string, unknown>;
  const actorName = personName(e.actor_snapshot);
  const actor = actorName ?? "Someone";
  const driveLabel = str(opts.driveName) ?? str(e.drive_snapshot?.label) ?? str(e.drive_snapshot?.drive_crag_id);
  const drive = driveLabel ? q(driveLabel) : "the drive";
  const Drive = driveLabel ? q(driveLabel) : "The drive";
  const recipientName = personName(e.recipient_snapshot);
  const company = str(e.recipient_snapshot?.company);
  const recipient = (recipientName ?? "a teammate") + (company ? ` (${company})` : "");
  const desc = str(e.description);

  switch (e.event_type) {
    case "connection_loaned":
      return `${actor} loaned ${drive} to ${recipient}` + (str(m.signature_url) || str(e.signature_url) ? " · signature captured" : "");
    case "custody_reassigned": {
      const parsed = desc ? /^Reassigned from (.+) to (.+)$/.exec(desc) : null;
      const pOld = parsed && parsed[1] !== "previous holder" ? parsed[1] : null;
      const pNew = parsed && parsed[2] !== "new holder" ? parsed[2] : null;
      const old = str(m.old_holder_name) ?? str(m.from_name) ?? pOld ?? "the previous holder";
      const nw = str(m.new_holder_name) ?? pNew ?? recipient;
      return `${actor} reassigned ${drive} from ${old} to ${nw}`;
    }
    case "returned_to_owner":
      return `${actor} returned ${drive} to ${recipientName ?? "its owner"}`;
    case "received_from_owner":
      return `${actor} received ${drive} from ${recipientName ?? "its owner"}`;
    case "archived":
    case "unarchived":
      return actorName ? `${actor} ${e.event_type} ${drive}` : `${Drive} was ${e.event_type}`;
    case "return_to_owner_undone":
      return `${actor} undid the return of ${drive}`;
    case "connection_unloaned": {
      if (m.reason === "borrower_account_closed") {
        const domain = (opts.closedDomain ?? closedAccountDomain()).toLowerCase();
        const email = str(e.recipient_snapshot?.email)?.toLowerCase() ?? "";
        const closed = domain !== "" && email.endsWith("@" + domain);
        const name = closed ? null : recipientName;
        return name
          ? `${Drive} was returned automatically. ${name} closed their account.`
          : `${Drive} was returned automatically. The borrower closed their account.`;
      }
      if (recipientName && !(e.recipient_id && e.recipient_id === e.actor_id) && recipientName !== actor) {
        return `${actor} returned ${drive} from ${recipientName}`;
      }
      return `${actor} returned ${drive}`;
    }
    case "owner_checked_out":
      return actorName ? `${actor} checked out ${drive}` : `${Drive} was checked out for use`;
    case "owner_checked_in":
      return actorName ? `${actor} checked in ${drive}` : `${Drive} was checked in`;
    case "connection_return_req":
      return e.actor_id && e.actor_id === e.recipient_id
        ? `${actor} returned ${drive} — pending confirmation`
        : `${actor} asked ${recipient} to return ${drive}`;
    case "registered":
      return actorName ? `${actor} registered ${drive}` : `${Drive} was registered`;
    case "drive_archived":
      return `${Drive} was archived. Its owner closed their Fennel Crag account.`;
    case "details_edited":
      return actorName ? `${actor} updated ${drive}'s details` : `${Drive}'s details were updated`;
    case "drive_received":
      return actorName ? `${actor} confirmed receipt of ${drive}` : `${Drive} was received`;
    case "backup_copied": {
      const other = str(m.other_drive_label) ? q(str(m.other_drive_label)!) : "its backup";
      const n = num(m.files_copied);
      const subject = actorName ? `${actorName} copied` : "copied";
      let s = m.role === "source" ? `${subject} ${files(n)} to ${other}.` : `${subject} ${files(n)} from ${other}.`;
      const u = num(m.files_unverified);
      if (u > 0) s += ` ${files(u)} could not be verified and were kept separately.`;
      return s;
    }
    case "backup_rearranged": {
      const subject = actorName ?? "Fennel Crag";
      const n = num(m.folders_moved);
      if (m.undone === true) return `${subject} moved ${plural(n, "folder")} back to where ${n === 1 ? "it was" : "they were"}.`;
      const other = str(m.other_drive_label);
      return other
        ? `${subject} re-arranged ${plural(n, "folder")} to match ${q(other)}. Nothing was copied or deleted.`
        : `${subject} re-arranged ${plural(n, "folder")}. Nothing was copied or deleted.`;
    }
    case "file_restored": {
      const path = str(m.path);
      const file = path ? (path.split("/").filter(Boolean).pop() ?? "a file") : "a file";
      const src = str(m.source_drive_label);
      return (actorName ? `${actor} restored ${file} on ${drive}` : `${file} was restored on ${drive}`) + (src ? ` from ${q(src)}` : "");
    }
    case "shipping_label_created": {
      const to = str(m.recipient);
      const base =
        m.direction === "to_recipient"
          ? actorName
            ? `${actor} bought a shipping label to send ${drive} ${to ? `to ${to}` : "out"}`
            : `A shipping label was bought to send ${drive} ${to ? `to ${to}` : "out"}`
          : actorName
            ? `${actor} bought a shipping label for ${drive}`
            : `A shipping label was bought for ${drive}`;
      const parts = [str(m.service_label) ?? str(m.carrier), str(m.tracking_number)].filter(Boolean);
      return parts.length ? `${base} (${parts.join(" · ")})` : base;
    }
    case "drive_shipped": {
      const loc = str(m.location),
        tn = str(m.tracking_number);
      return `${Drive} was handed to ${str(m.carrier) ?? "the carrier"}` + (loc ? ` in ${loc}` : "") + (tn ? ` (${tn})` : "");
    }
    case "drive_delivered": {
      const outbound = m.direction === "to_recipient";
      const to = str(m.recipient);
      let s = `${str(m.carrier) ?? "The carrier"} reports ${drive} delivered`;
      if (outbound && to) s += ` to ${to}`;
      if (str(m.signed_by)) s += `, signed for by ${str(m.signed_by)}`;
      return s + ". Awaiting " + (outbound ? (to ? "their confirmation" : "the recipient's confirmation") : "the owner's confirmation");
    }
    case "shipping_exception": {
      if (m.voided === true)
        return actorName ? `${actor} voided the shipping label for ${drive}` : `The shipping label for ${drive} was voided`;
      const d = desc?.replace(/^\S+:\s*/, "").trim();
      return d ? `Shipping problem with ${drive}: ${d}` : `Shipping problem with ${drive}`;
    }
    case "scan_verified":
      return scanSentence(m, actorName, drive, Drive);
    case "owner_attributed": {
      const owner = str(m.owner_name),
        prev = str(m.previous_owner_name);
      if (owner && prev) return `${actorName ? `${actorName} recorded ` : ""}${drive} as belonging to ${owner}, previously ${prev}`;
      if (owner)
        return actorName ? `${actor} recorded ${drive} as belonging to ${owner}` : `${Drive} was recorded as belonging to ${owner}`;
      if (prev) return `${Drive} is no longer recorded as belonging to ${prev}`;
      return `${Drive} is no longer recorded as belonging to a client`;
    }
    case "location_changed": {
      const loc = str(m.location_name);
      if (!loc) return `${Drive}'s location was cleared`;
      return actorName ? `${actor} moved ${drive} to ${loc}` : `${Drive} was moved to ${loc}`;
    }
    case "possession_assigned": {
      const old = str(m.old_possessor_name),
        nw = str(m.new_possessor_name);
      if (nw && old) return `${Drive} was reassigned from ${old} to ${nw}`;
      if (nw) return `${Drive} was assigned to ${nw}`;
      if (old) return `${Drive} was returned by ${old}`;
      return desc ?? `${Drive}: ${e.event_type.replace(/_/g, " ")}`;
    }
    case "pending_receipt":
      return `${Drive} was shipped to Fennel Crag — awaiting receipt`;
    case "received":
      return `${Drive} was received at Fennel Crag`;
    case "cataloged":
      return `${Drive} was catalogued and stored in the fennel`;
    case "return_requested":
      return `Return of ${drive} was requested`;
    case "returned":
      return `${Drive} was shipped back to the owner`;
    case "destroyed":
      return `${Drive} was destroyed`;
    default:
      return desc ?? `${Drive}: ${e.event_type.replace(/_/g, " ")}`;
  }
}

function scanSentence(m: Record<string, unknown>, actorName: string | null, drive: string, Drive: string): string {
  const scope = str(m.folder) ?? str(m.manifest_name);
  const tool = str(m.tool) ? ` (${str(m.tool)})` : "";
  const chainObj = (m.chain ?? null) as { status?: unknown; generations?: unknown } | null;
  let chain = "";
  if (chainObj && str(chainObj.status)) {
    if (chainObj.status === "intact") {
      const g = num(chainObj.generations);
      chain = `. Provenance chain intact (${g === 1 ? "1 generation" : `${count(g)} generations`})`;
    } else chain = `. Provenance chain ${str(chainObj.status)}`;
  }
  if (m.source === "mhl_import" || (m.generation !== undefined && m.generation !== null)) {
    const author = str(m.author);
    const v = (m.verified ?? null) as Record<string, unknown> | null;
    if (m.generation !== undefined && m.generation !== null) {
      const verb = m.process === "transfer" ? "offloaded" : m.process === "verify" ? "verified" : "recorded";
      const n = num(m.entry_count);
      const tail = `${files(n)}${scope ? ` to ${scope}` : ""}${tool}, recorded from the drive's MHL chain`;
      return author
        ? `${author} ${verb} ${tail}`
        : `${files(n)} ${verb}${scope ? ` to ${scope}` : ""}${tool}, recorded from the drive's MHL chain`;
    }
    if (!v) {
      if (author) return `MHL manifest by ${author}${tool} for ${scope ?? "files"} attached to ${drive} (not machine-verified)${chain}`;
      if (actorName)
        return `${actorName} attached ${scope ? `the MHL manifest${tool} for ${scope}` : `an MHL manifest${tool}`} to ${drive} (not machine-verified)${chain}`;
      return `${scope ? `The MHL manifest${tool} for ${scope}` : `An MHL manifest${tool}`} was attached to ${drive} (not machine-verified)${chain}`;
    }
    const what = scope ? `${scope} on ${drive}` : `files on ${drive}`;
    const against = scope ? "its MHL" : "an MHL";
    const mis = num(v.mismatch),
      miss = num(v.missing),
      unr = num(v.unreadable),
      ph = num(v.placeholder);
    if (mis + miss + unr === 0) {
      const extra = ph > 0 ? `, ${files(ph)} not on this drive` : "";
      const body = `against ${against}${tool}: ${files(num(v.ok))} intact${extra}${chain}`;
      return actorName ? `${actorName} verified ${what} ${body}` : `${what} ${scope ? "was" : "were"} verified ${body}`;
    }
    const parts = [
      [mis, "mismatched"],
      [miss, "missing"],
      [unr, "unreadable"],
      [ph, "not on this drive"],
    ]
      .filter(([n]) => (n as number) > 0)
      .map(([n, w]) => `${count(n as number)} ${w}`)
      .join(", ");
    return actorName
      ? `${actorName} verified ${what} against ${against}${tool}: ${parts}${chain}`
      : `${what} failed MHL verification${tool}: ${parts}${chain}`;
  }
  const status = m.verification_status;
  if (status === "mismatch") {
    let that: string;
    if (m.unreadable_count === undefined || m.unreadable_count === null) that = `${files(num(m.mismatch_count))} failed verification`;
    else {
      const u = num(m.unreadable_count);
      const changed = Math.max(0, num(m.mismatch_count) - u);
      that = [changed > 0 ? `${files(changed)} changed unexpectedly` : null, u > 0 ? `${files(u)} could not be read` : null]
        .filter(Boolean)
        .join("; ");
    }
    return actorName ? `${actorName} verified ${drive} — ${that}` : `${Drive} failed verification — ${that}`;
  }
  if (m.baseline === true)
    return actorName ? `${actorName} recorded a checksum baseline for ${drive}` : `A checksum baseline was recorded for ${drive}`;
  if (status === "unverified")
    return actorName
      ? `${actorName} verified ${drive}: some files were not on the drive`
      : `${Drive} was not fully verified: some files were not on the drive`;
  return actorName ? `${actorName} verified ${drive}, no corruption detected` : `${Drive} was verified, no corruption detected`;
}
