// The popover's notices: the record as shown, the names its sentences use, and the table of
// kinds (sentence and buttons). Features add kinds with `registerNoticeKind`; a kind that is
// not in the table reads "You have a new notification" and offers "Open in Fennel Crag".

export interface NoticeRow {
  id: string;
  recipient_id: string;
  actor_id: string | null;
  drive_id: string | null;
  team_id: string | null;
  type: string;
  message: string | null;
  created_at: string;
  action_required: boolean;
  read: boolean;
}

export interface Notice extends NoticeRow {
  drive: { label: string | null; drive_crag_id: string | null } | null;
  actor_profile: { full_name: string | null; email: string | null } | null;
  /** The lender's team for a loan notice (its message), else the notice team's name, else null. */
  actor_team_name: string | null;
}

/** primary: the main answer; danger: drawn as such; plain: a decline; secondary: drawn plainly. */
export type NoticeButtonStyle = "primary" | "danger" | "plain" | "secondary";

export interface NoticeButton {
  /** The answer's key within the kind ("accept", "decline", "confirm", …). */
  id: string;
  label: string;
  style: NoticeButtonStyle;
  /** Left out when the notice names no drive. */
  needsDrive?: boolean;
}

export interface NoticeKind {
  sentence: (n: Notice) => string;
  buttons?: NoticeButton[];
}

const has = (v: string | null | undefined): v is string => typeof v === "string" && v.trim() !== "";

// ---------------------------------------------------------------- names

export const actorName = (n: Notice): string =>
  (has(n.actor_profile?.full_name) ? n.actor_profile!.full_name!.trim() : null) ??
  (has(n.actor_profile?.email) ? n.actor_profile!.email! : "Someone");

function lenderTeam(n: Notice): string | null {
  const t = n.type === "connection_drive_loaned" ? n.message : n.actor_team_name;
  return has(t) ? t.trim() : null;
}

export const lenderName = (n: Notice): string => {
  const team = lenderTeam(n);
  return team ? `${actorName(n)} from ${team}` : actorName(n);
};

export const requesterName = (n: Notice): string => (has(n.actor_team_name) ? n.actor_team_name.trim() : actorName(n));

export function inviterName(n: Notice): string {
  const m = n.message?.trim() ?? "";
  if (m === "" || /invited you to join/i.test(m) || m === "accepted" || m === "declined") return actorName(n);
  return m;
}

export function driveName(n: Notice): string {
  if (has(n.drive?.label)) return n.drive!.label!;
  if (has(n.drive?.drive_crag_id)) return n.drive!.drive_crag_id!;
  if (n.type === "connection_drive_unshared" && has(n.message)) return n.message;
  return "a drive";
}

// ---------------------------------------------------------------- shipment messages

export interface ShipmentMessage {
  count: number | null;
  rest: string | null;
}

/** Splits "+<n> more drive(s) · rest" into the count and the rest; without that start the whole message is the rest. */
export function splitShipmentMessage(message: string | null): ShipmentMessage {
  const m = message ?? "";
  const at = /^\+(\d+) more drives?\s*·?/.exec(m);
  if (!at) return { count: null, rest: has(m) ? m.trim() : null };
  const rest = m.slice(at[0].length).trim();
  return { count: Number(at[1]), rest: rest === "" ? null : rest };
}

const moreText = (count: number | null) => (count === null ? "" : ` and ${count} more drive${count === 1 ? "" : "s"}`);

/** A delivery's rest: a carrier name of up to 24 characters before " · ", then the detail. */
export function splitDelivery(rest: string | null): { carrier: string | null; detail: string | null } {
  if (!rest) return { carrier: null, detail: null };
  const at = /^([^·]{1,24}) · ([\s\S]*)$/.exec(rest);
  if (!at) return { carrier: null, detail: rest };
  return { carrier: has(at[1]) ? at[1].trim() : null, detail: has(at[2]) ? at[2].trim() : null };
}

export function deliveredSentence(n: Notice): string {
  const { count, rest } = splitShipmentMessage(n.message);
  const { carrier, detail } = splitDelivery(rest);
  const plural = count !== null;
  let s = `${carrier ?? "The carrier"} reports ${driveName(n)}${moreText(count)} ${plural ? "were" : "was"} delivered`;
  if (detail && detail.toLowerCase() !== "confirm you have it") s += ` (${detail})`;
  if (!(detail && /^record that /i.test(detail))) s += plural ? ". Confirm you have them" : ". Confirm you have it";
  return s;
}

// ---------------------------------------------------------------- the table

const ACCEPT: NoticeButton = { id: "accept", label: "Accept", style: "primary" };
const DECLINE: NoticeButton = { id: "decline", label: "Decline", style: "plain" };

const kinds = new Map<string, NoticeKind>();

/** Adds a kind, or replaces the row of one already there. */
export function registerNoticeKind(type: string, kind: NoticeKind): void {
  kinds.set(type, kind);
}

export function noticeKind(type: string): NoticeKind | null {
  return kinds.get(type) ?? null;
}

const shipment = (build: (n: Notice, s: ShipmentMessage) => string) => (n: Notice) => build(n, splitShipmentMessage(n.message));

const TABLE: [string, NoticeKind][] = [
  [
    "invitation_received",
    {
      sentence: (n) => `${inviterName(n)} invited you to join the team`,
      buttons: [ACCEPT, { id: "decline", label: "Decline", style: "danger" }],
    },
  ],
  ["invitation_acted", { sentence: (n) => `${actorName(n)} ${n.message === "accepted" ? "accepted" : "declined"} your team invitation` }],
  ["possession_assigned", { sentence: (n) => `${actorName(n)} assigned ${driveName(n)} to you` }],
  [
    "possession_transfer_initiated",
    {
      sentence: (n) => `${actorName(n)} is transferring ${driveName(n)} to you`,
      buttons: [{ id: "confirm", label: "Confirm", style: "primary" }],
    },
  ],
  ["ownership_transferred", { sentence: (n) => `${actorName(n)} transferred ownership of ${driveName(n)} to you` }],
  [
    "return_request_sent",
    {
      sentence: (n) => `${actorName(n)} is requesting return of ${driveName(n)}`,
      buttons: [{ id: "ack", label: "Acknowledge", style: "primary" }],
    },
  ],
  ["connection_request_received", { sentence: (n) => `${requesterName(n)} wants to connect with you`, buttons: [ACCEPT, DECLINE] }],
  ["connection_request_accepted", { sentence: (n) => `${actorName(n)} accepted your connection request` }],
  ["drive_shared", { sentence: (n) => `${actorName(n)} shared ${driveName(n)} with you` }],
  ["drive_unshared", { sentence: (n) => `${actorName(n)} unshared ${driveName(n)}` }],
  [
    "connection_drive_loaned",
    {
      sentence: (n) => `${lenderName(n)} loaned you ${driveName(n)}`,
      buttons: [
        { id: "confirm", label: "Confirm receipt", style: "primary" },
        { id: "decline", label: "Deny", style: "danger" },
      ],
    },
  ],
  ["connection_drive_unshared", { sentence: (n) => `${lenderName(n)} ended the loan of ${driveName(n)}` }],
  ["connection_drive_received", { sentence: (n) => `${actorName(n)} confirmed receipt of ${driveName(n)}` }],
  ["connection_drive_denied", { sentence: (n) => `${actorName(n)} denied receipt of ${driveName(n)} — drive returned` }],
  [
    "connection_return_request_sent",
    {
      sentence: (n) => `${actorName(n)} is returning ${driveName(n)}`,
      buttons: [{ id: "ack", label: "Confirm return", style: "primary" }],
    },
  ],
  [
    "connection_return_requested",
    {
      sentence: (n) => `${actorName(n)} is asking for ${driveName(n)} back`,
      buttons: [{ id: "confirm", label: "Mark it on the way", style: "primary" }],
    },
  ],
  ["connection_return_acknowledged", { sentence: (n) => `${actorName(n)} confirmed receipt of ${driveName(n)}` }],
  ["scheduled_return_warning", { sentence: (n) => `${driveName(n)} is due back soon` }],
  ["scheduled_return_overdue", { sentence: (n) => `${driveName(n)} is overdue` }],
  [
    "connection_drive_status_check",
    {
      sentence: (n) => `${actorName(n)} asked you to confirm you still have ${driveName(n)}`,
      buttons: [
        { id: "confirm", label: "Confirm", style: "primary" },
        { id: "decline", label: "Deny", style: "danger" },
      ],
    },
  ],
  [
    "drive_ownership_offered",
    {
      sentence: (n) => `${actorName(n)} offered you ownership of ${driveName(n)}`,
      buttons: [
        { ...ACCEPT, needsDrive: true },
        { ...DECLINE, needsDrive: true },
      ],
    },
  ],
  ["drive_ownership_accepted", { sentence: (n) => `${actorName(n)} accepted ownership of ${driveName(n)}` }],
  ["drive_ownership_declined", { sentence: (n) => `${actorName(n)} declined ownership of ${driveName(n)}. It stays with you` }],
  [
    "drive_shipping_label_ready",
    {
      sentence: shipment(
        (n, s) => `${actorName(n)} sent you a prepaid shipping label for ${driveName(n)}${moreText(s.count)}. It's in your inbox`,
      ),
    },
  ],
  [
    "drive_shipped",
    {
      sentence: shipment(
        (n, s) => `${actorName(n)} shipped ${driveName(n)}${moreText(s.count)} back to you${s.rest ? ` (${s.rest})` : ""}`,
      ),
    },
  ],
  [
    "drive_delivered",
    {
      sentence: deliveredSentence,
      buttons: [
        { id: "confirm", label: "Confirm receipt", style: "primary" },
        { id: "open", label: "Open", style: "secondary", needsDrive: true },
      ],
    },
  ],
  [
    "drive_shipping_exception",
    { sentence: shipment((n, s) => `Shipping problem with ${driveName(n)}${moreText(s.count)}${s.rest ? `: ${s.rest}` : ""}`) },
  ],
  ["drive_incoming_shipment", { sentence: shipment((_n, s) => `A drive is on its way to you${s.rest ? ` (${s.rest})` : ""}`) }],
];
for (const [type, kind] of TABLE) registerNoticeKind(type, kind);

export const UNKNOWN_SENTENCE = "You have a new notification";
export const WEB_BUTTON: NoticeButton = { id: "web", label: "Open in Fennel Crag", style: "primary" };
const SHIP_BACK: NoticeButton = { id: "ship", label: "Ship it back", style: "primary", needsDrive: true };

export const noticeSentence = (n: Notice): string => noticeKind(n.type)?.sentence(n) ?? UNKNOWN_SENTENCE;

// ---------------------------------------------------------------- cards

export interface NoticeCard {
  title: string;
  sub: string | null;
  icon: string;
  teamIcon: boolean;
  buttons: NoticeButton[];
}

/** What a notice's card shows; `shippingOn` is the drive-shipping switch. */
export function noticeCard(n: Notice, shippingOn: boolean): NoticeCard {
  let buttons = (noticeKind(n.type)?.buttons ?? []).filter((b) => !b.needsDrive || !!n.drive_id);
  if (n.type === "connection_return_requested" && n.drive_id && shippingOn) {
    buttons = [SHIP_BACK, ...buttons.map((b) => ({ ...b, style: "secondary" as const }))];
  }
  if (buttons.length === 0) buttons = [WEB_BUTTON];
  if (n.type === "connection_request_received") {
    const team = has(n.actor_team_name) ? n.actor_team_name.trim() : null;
    const title = team ?? actorName(n);
    return {
      title,
      sub: team ? `${actorName(n)} · wants to connect` : "Wants to connect",
      icon: title.charAt(0).toUpperCase() || "?",
      teamIcon: !!team,
      buttons,
    };
  }
  if (n.type === "connection_drive_loaned" && n.drive_id) {
    const title = has(n.drive?.label) ? n.drive!.label! : has(n.drive?.drive_crag_id) ? n.drive!.drive_crag_id! : "A drive";
    return { title, sub: `From ${lenderTeam(n) ?? actorName(n)}`, icon: "▭", teamIcon: false, buttons };
  }
  return { title: noticeSentence(n), sub: null, icon: "•", teamIcon: false, buttons };
}
