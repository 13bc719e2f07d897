// "Transfer ownership" in the drive page's More menu and its dialog: the pending offer, the
// invited owner contact, or the form that offers the record to a connection or invites a contact
// or a new person.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { hosted } from "../../shared/hosted";
import { errorText } from "../../shared/shell";
import type { DrivePageProps } from "../drive/slots";
import { registerDriveHeaderButton } from "../drive/slots";
import { registerDriveMoreItem } from "../custody/MoreMenu";
import { ShipFromPrompt } from "./ShipFromPrompt";
import { custodyChanged, useMe } from "../custody/common";
import { useDriveCustody } from "../custody/header";
import { Dialog, Field, Select, TextInput } from "../../shared/ui";
import {
  cancelOwnershipOffer,
  fetchDriveIsOwner,
  fetchOutgoingOwnershipOffer,
  fetchOwnershipCandidates,
  sendOwnership,
  setDriveOwnerContact,
  transferOffered,
  type Candidates,
  type OutgoingOffer,
  type OwnershipChoice,
} from "./service";

type Stage =
  | { kind: "loading" }
  | { kind: "pending"; offer: OutgoingOffer }
  | { kind: "invited"; name: string }
  | { kind: "form"; candidates: Candidates };

const NEW_PERSON = "__new__";

function OwnershipDialog({ record, userId, onClose }: DrivePageProps & { userId: string; onClose: () => void }) {
  const client = useQueryClient();
  const [stage, setStage] = useState<Stage>({ kind: "loading" });
  const [round, setRound] = useState(0);
  const [elsewhere, setElsewhere] = useState(false);
  const [ownerContact, setOwnerContact] = useState(record.owner_contact_id);
  const [choice, setChoice] = useState("");
  const [newName, setNewName] = useState("");
  const [newEmail, setNewEmail] = useState("");
  const [keep, setKeep] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const title = record.label || record.drive_crag_id || "This drive";

  useEffect(() => {
    let live = true;
    (async (): Promise<Stage> => {
      const offer = await fetchOutgoingOwnershipOffer(record.id, userId).catch(() => null);
      if (offer) return { kind: "pending", offer };
      if (ownerContact && !elsewhere) {
        const { data } = await hosted().from("contacts").select("name,company").eq("id", ownerContact).maybeSingle();
        const c = data as { name: string | null; company: string | null } | null;
        const name = c?.company?.trim() || c?.name?.trim();
        if (name) return { kind: "invited", name };
      }
      const candidates = await fetchOwnershipCandidates({ team_id: record.team_id, owner_contact_id: ownerContact }, userId).catch(() => ({
        connections: [],
        contacts: [],
      }));
      return { kind: "form", candidates };
    })().then((s) => live && setStage(s));
    return () => void (live = false);
  }, [record.id, record.team_id, userId, ownerContact, elsewhere, round]);

  const work = async (fn: () => Promise<void>, after: () => void) => {
    setBusy(true);
    setError(null);
    try {
      await fn();
      after();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const finish = () => {
    void custodyChanged(client);
    void client.invalidateQueries({ queryKey: ["driveRecords"] });
    onClose();
  };

  let body;
  if (stage.kind === "loading") body = <p>Loading…</p>;
  else if (stage.kind === "pending") {
    body = (
      <>
        <p>Ownership is offered to {stage.offer.recipient ?? "them"}. They have not answered yet, and nothing moves until they do.</p>
        <p>To offer it to somebody else, withdraw this one first.</p>
        <div className="cu-buttons">
          <button type="button" disabled={busy} onClick={onClose}>
            Done
          </button>
          <button
            type="button"
            disabled={busy}
            onClick={() =>
              void work(
                () => cancelOwnershipOffer(stage.offer.id).then(() => {}),
                () => setRound((r) => r + 1),
              )
            }
          >
            {busy ? "Withdrawing…" : "Withdraw offer"}
          </button>
        </div>
      </>
    );
  } else if (stage.kind === "invited") {
    body = (
      <>
        <p>Invite sent to {stage.name}. They'll be asked to take ownership once they join.</p>
        <div className="cu-buttons">
          <button type="button" disabled={busy} onClick={() => setElsewhere(true)}>
            Offer to someone else
          </button>
          <button
            type="button"
            disabled={busy}
            onClick={() =>
              void work(
                () => setDriveOwnerContact(record.id, null),
                () => {
                  setOwnerContact(null);
                  void client.invalidateQueries({ queryKey: ["driveRecords"] });
                },
              )
            }
          >
            {busy ? "Withdrawing…" : "Withdraw invite"}
          </button>
        </div>
      </>
    );
  } else {
    const { connections, contacts } = stage.candidates;
    const isNew = choice === NEW_PERSON;
    const contact = choice.startsWith("contact:") ? (contacts.find((c) => c.value === choice) ?? null) : null;
    const isConnection = !!choice && !isNew && !contact;
    const contactName = contact ? contact.label.split(" · ")[0] : null;
    const explanation = isNew
      ? "They are not on Fennel Crag yet, so we'll email them and invite them to connect. They'll be asked whether to take ownership once they join. Nothing moves until they accept."
      : contact
        ? `We'll email ${contactName || "them"} and invite them to connect. They'll be asked whether to take ownership once they do. Nothing moves until they accept.`
        : "They will be asked to accept. Nothing moves until they do, and the drive stays yours if they decline.";
    const ready = isNew ? newName.trim() !== "" : !!choice;
    const send = () => {
      const pick: OwnershipChoice = isNew
        ? { kind: "new", name: newName, email: newEmail }
        : contact
          ? { kind: "contact", contactId: choice.slice("contact:".length) }
          : { kind: "connection", userId: choice, keepCustody: keep };
      void work(() => sendOwnership({ id: record.id, team_id: record.team_id, owner_contact_id: ownerContact }, userId, pick), finish);
    };
    body = (
      <>
        <p>{explanation}</p>
        {isNew ? (
          <>
            <Field label="Name or company">
              <TextInput value={newName} onChange={(e) => setNewName(e.target.value)} />
            </Field>
            <Field label="Email">
              <TextInput type="email" value={newEmail} onChange={(e) => setNewEmail(e.target.value)} />
            </Field>
            <button type="button" className="link" onClick={() => setChoice("")}>
              Pick from list
            </button>
          </>
        ) : (
          <>
            <Field label="Offer to">
              <Select value={choice} onChange={(e) => setChoice(e.target.value)}>
                <option value="">{connections.length + contacts.length ? "Choose someone" : "No one to offer it to yet"}</option>
                {connections.length > 0 && (
                  <optgroup label="Connections">
                    {connections.map((c) => (
                      <option key={c.value} value={c.value}>
                        {c.label}
                      </option>
                    ))}
                  </optgroup>
                )}
                {contacts.length > 0 && (
                  <optgroup label="Not connected yet">
                    {contacts.map((c) => (
                      <option key={c.value} value={c.value}>
                        {c.label}
                      </option>
                    ))}
                  </optgroup>
                )}
              </Select>
            </Field>
            <button type="button" className="link" onClick={() => setChoice(NEW_PERSON)}>
              + Someone not on Fennel Crag
            </button>
          </>
        )}
        {(contact || (isNew && newEmail.trim() !== "")) && (
          <ShipFromPrompt userId={userId} teamId={record.team_id} name={contact ? contactName : newName.trim() || null} />
        )}
        {isConnection && (
          <label className="cu-switch">
            <input type="checkbox" role="switch" checked={keep} onChange={(e) => setKeep(e.target.checked)} /> I'll keep the drive
            <span className="cu-hint">They own the record, it stays on your shelf. Recorded as a loan back to you.</span>
          </label>
        )}
        <div className="cu-buttons">
          <button type="button" disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="primary" disabled={busy || !ready} onClick={send}>
            {busy ? "Sending…" : isConnection ? "Send offer" : choice ? "Send invite" : "Send offer"}
          </button>
        </div>
      </>
    );
  }
  return (
    <Dialog
      open
      onOpenChange={(o) => {
        if (!o && !busy) onClose();
      }}
      title="Offer ownership"
      label="Offer ownership"
      description={title}
      width={460}
      noClose
      className="cu-sheet-small"
    >
      {body}
      {error && (
        <div className="error block" role="alert">
          {error}
        </div>
      )}
    </Dialog>
  );
}

export function useTransferOwnership(props: DrivePageProps) {
  const me = useMe();
  const { custody, ready } = useDriveCustody(props.record.id);
  const [open, setOpen] = useState(false);
  const owner = useQuery({
    queryKey: ["driveIsOwner", props.record.id, props.record.team_id ?? "", me?.userId ?? ""],
    enabled: !!me,
    queryFn: () => fetchDriveIsOwner(props.record, me!.userId).catch(() => false),
  });
  const offered = !!me && ready && transferOffered(props.record, custody, owner.data === true);
  return {
    line: offered ? { label: "Transfer ownership", title: "Give this drive to one of your connections", run: () => setOpen(true) } : null,
    view: open && me ? <OwnershipDialog {...props} userId={me.userId} onClose={() => setOpen(false)} /> : null,
  };
}

/** The drive page's "Owned by <owner contact>" (the contact's company, else its name). */
export function OwnedByLine({ record }: DrivePageProps) {
  const id = record.owner_contact_id;
  const contact = useQuery({
    queryKey: ["ownerContact", id ?? ""],
    enabled: !!id,
    queryFn: async () => {
      const { data } = await hosted().from("contacts").select("name,company").eq("id", id!).is("deleted_at", null).maybeSingle();
      const c = data as { name: string | null; company: string | null } | null;
      return c?.company?.trim() || c?.name?.trim() || null;
    },
  });
  if (!id || !contact.data) return null;
  return (
    <span className="cu-owned-by" data-testid="owned-by">
      Owned by {contact.data}
    </span>
  );
}

export function registerOwnershipTransfer(): void {
  registerDriveMoreItem("ownership", useTransferOwnership);
  registerDriveHeaderButton("owner", OwnedByLine);
}
