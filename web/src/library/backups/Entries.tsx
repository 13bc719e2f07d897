// The copy and set cards of the Backups tab: one card per link outside a set and one per set,
// with the provisional set being made, the link and set menus, and drag and drop between them
// (onto a set: add to it; onto another single link: start a set of the two; onto the strip shown
// while a member is dragged, or nowhere: its own copy).
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import { PROVISIONAL_KEY, setLine, type BackupEntry, type BackupLink } from "../../shared/backupcompare";

export type DropTarget = { kind: "set"; key: string; groupId: string | null } | { kind: "link"; linkId: string } | { kind: "own" };

export interface EntriesProps {
  entries: BackupEntry[];
  selectedKey: string | null;
  checking: boolean;
  onSelect: (key: string) => void;
  /** The card's own lines: status and count of a link, coverage of an entry. */
  renderLink: (l: BackupLink, e: BackupEntry) => ReactNode;
  renderCount: (e: BackupEntry) => ReactNode;
  /** A place under each entry for the copy card. */
  renderCopy?: (e: BackupEntry) => ReactNode;
  provisional: { name: string; chosen: string[] } | null;
  onProvisionalName: (name: string) => void;
  onProvisionalStart: (chosen: string[]) => void;
  onProvisionalCreate: () => void;
  onProvisionalCancel: () => void;
  onDrop: (linkId: string, target: DropTarget) => void;
  onMoveInto: (linkId: string, groupId: string) => void;
  onRemoveFromSet: (linkId: string) => void;
  onRemoveLink: (linkId: string) => void;
  onOpen: (l: BackupLink) => void;
  onRename: (groupId: string, name: string) => void;
  onSplit: (groupId: string) => void;
  onChooseFromList: (groupId: string) => void;
  only: string | null;
  onOnly: (key: string | null) => void;
  nameOf: (l: BackupLink) => string;
}

interface Drag {
  linkId: string;
  ownKey: string | null;
  x: number;
  y: number;
  started: boolean;
}

function targetAt(x: number, y: number, drag: Drag): DropTarget | null {
  const el = document.elementFromPoint(x, y)?.closest<HTMLElement>("[data-drop]");
  if (el) {
    const kind = el.dataset.drop;
    if (kind === "set" && el.dataset.key !== drag.ownKey) return { kind: "set", key: el.dataset.key!, groupId: el.dataset.group || null };
    if (kind === "link" && el.dataset.link !== drag.linkId) return { kind: "link", linkId: el.dataset.link! };
    if (kind === "own") return { kind: "own" };
    if (kind === "set" && el.dataset.key === drag.ownKey) return null;
  }
  return drag.ownKey ? { kind: "own" } : null;
}

function sameTarget(a: DropTarget | null, b: DropTarget | null): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

function Menu({ items, label }: { items: { text: string; run: () => void }[]; label: string }) {
  const [open, setOpen] = useState(false);
  if (items.length === 0) return null;
  return (
    <span className="lib-backup-menu">
      <button type="button" aria-label={label} aria-expanded={open} data-testid="backup-menu" onClick={() => setOpen(!open)}>
        ⋯
      </button>
      {open && (
        <span role="menu">
          {items.map((i) => (
            <button
              key={i.text}
              type="button"
              role="menuitem"
              onClick={() => {
                setOpen(false);
                i.run();
              }}
            >
              {i.text}
            </button>
          ))}
        </span>
      )}
    </span>
  );
}

function RenameField({ initial, onDone }: { initial: string; onDone: (name: string | null) => void }) {
  const [v, setV] = useState(initial);
  const done = useRef(false);
  const finish = (name: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(name);
  };
  return (
    <input
      autoFocus
      aria-label="Set name"
      value={v}
      onChange={(e) => setV(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === "Enter" && v.trim()) finish(v.trim());
        if (e.key === "Escape") finish(null);
      }}
      onBlur={() => finish(v.trim() ? v.trim() : null)}
    />
  );
}

export function Entries(p: EntriesProps) {
  const [drag, setDrag] = useState<Drag | null>(null);
  const [over, setOver] = useState<DropTarget | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const dragRef = useRef<Drag | null>(null);
  const overRef = useRef<DropTarget | null>(null);
  const onDrop = useRef(p.onDrop);
  onDrop.current = p.onDrop;

  useEffect(() => {
    const move = (e: PointerEvent) => {
      const d = dragRef.current;
      if (!d) return;
      if (!d.started) {
        if (Math.abs(e.clientX - d.x) < 5 && Math.abs(e.clientY - d.y) < 5) return;
        d.started = true;
        setDrag({ ...d });
      }
      const t = targetAt(e.clientX, e.clientY, d);
      if (!sameTarget(t, overRef.current)) {
        overRef.current = t;
        setOver(t);
      }
    };
    const up = (e: PointerEvent) => {
      const d = dragRef.current;
      dragRef.current = null;
      if (!d) return;
      if (d.started) {
        // The click that ends a drag does nothing else.
        const swallow = (c: MouseEvent) => {
          c.stopPropagation();
          c.preventDefault();
        };
        window.addEventListener("click", swallow, { capture: true, once: true });
        setTimeout(() => window.removeEventListener("click", swallow, { capture: true }), 0);
        const t = targetAt(e.clientX, e.clientY, d);
        if (t) onDrop.current(d.linkId, t);
      }
      overRef.current = null;
      setOver(null);
      setDrag(null);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
  }, []);

  const arm = (l: BackupLink, e: BackupEntry) => (ev: ReactPointerEvent) => {
    if (ev.button !== 0) return;
    if ((ev.target as HTMLElement).closest("button, a, input, select, label")) return;
    dragRef.current = { linkId: l.id, ownKey: e.kind === "group" ? e.key : null, x: ev.clientX, y: ev.clientY, started: false };
  };

  const sets = p.entries.filter((e) => e.kind === "group");
  const singles = p.entries.filter((e) => e.kind === "single");
  const draggingMember = drag?.started && drag.ownKey !== null;
  const shown = p.only ? p.entries.filter((e) => e.key === p.only) : p.entries;

  const linkMenu = (l: BackupLink, e: BackupEntry) => {
    const items: { text: string; run: () => void }[] = [];
    for (const s of sets)
      if (s.key !== e.key)
        items.push({
          text: `Move into ${s.name}`,
          run: () => p.onMoveInto(l.id, s.key === PROVISIONAL_KEY ? PROVISIONAL_KEY : s.groupId!),
        });
    if (singles.some((x) => x.links[0]?.id !== l.id) && !p.provisional)
      items.push({ text: "Make a set with…", run: () => p.onProvisionalStart([l.id]) });
    if (e.kind === "group" && e.key !== PROVISIONAL_KEY) items.push({ text: "Remove from set", run: () => p.onRemoveFromSet(l.id) });
    if (l.other_drive_id) items.push({ text: `Open ${p.nameOf(l)}`, run: () => p.onOpen(l) });
    items.push({ text: "Remove this copy", run: () => p.onRemoveLink(l.id) });
    return items;
  };

  return (
    <>
      {draggingMember && (
        <div className="lib-backup-own" data-drop="own" data-testid="backup-own-strip" data-over={over?.kind === "own" || undefined}>
          Its own copy
        </div>
      )}
      <ul className="lib-backup-entries">
        {shown.map((e) => {
          const prov = e.key === PROVISIONAL_KEY;
          const isOver =
            over?.kind === "set" ? over.key === e.key : over?.kind === "link" && e.kind === "single" && over.linkId === e.links[0]?.id;
          const dropProps =
            e.kind === "group"
              ? { "data-drop": "set", "data-key": e.key, "data-group": e.groupId ?? "" }
              : { "data-drop": "link", "data-link": e.links[0]?.id };
          const hint = drag?.started && isOver ? (e.kind === "group" ? "Add to this set" : "Make a set") : null;
          return (
            <li
              key={e.key}
              {...dropProps}
              data-testid="backup-entry"
              data-kind={e.kind}
              data-name={e.name}
              data-selected={p.selectedKey === e.key || undefined}
              data-over={isOver || undefined}
              className={p.selectedKey === e.key ? "lib-backup-entry selected" : "lib-backup-entry"}
              onClick={(ev) => !prov && !(ev.target as HTMLElement).closest("button, input, a, label, select") && p.onSelect(e.key)}
              onPointerDown={e.kind === "single" && e.links[0] ? arm(e.links[0], e) : undefined}
            >
              {prov ? (
                <div className="lib-backup-provisional" data-testid="backup-provisional">
                  <input
                    autoFocus
                    aria-label="Set name"
                    placeholder="New set"
                    value={p.provisional?.name ?? ""}
                    onChange={(ev) => p.onProvisionalName(ev.target.value)}
                    onKeyDown={(ev) => {
                      if (ev.key === "Enter" && (p.provisional?.name ?? "").trim()) p.onProvisionalCreate();
                      if (ev.key === "Escape") p.onProvisionalCancel();
                    }}
                  />
                  <button type="button" onClick={p.onProvisionalCreate} disabled={e.links.length === 0}>
                    Create
                  </button>
                  <button type="button" onClick={p.onProvisionalCancel}>
                    Cancel
                  </button>
                </div>
              ) : renaming === e.groupId && e.groupId ? (
                <RenameField
                  initial={e.name}
                  onDone={(n) => {
                    setRenaming(null);
                    if (n && n !== e.name) p.onRename(e.groupId!, n);
                  }}
                />
              ) : (
                <strong>
                  <bdi>{e.name}</bdi>
                </strong>
              )}
              {e.kind === "group" && !prov && (
                <span className="lib-hint" data-testid="set-line">
                  {" "}
                  {setLine(e, p.checking)}
                </span>
              )}{" "}
              {p.renderCount(e)}
              {e.kind === "group" && !prov && e.groupId && (
                <Menu
                  label={`${e.name} menu`}
                  items={[
                    { text: "Rename", run: () => setRenaming(e.groupId) },
                    p.only === e.key
                      ? { text: "Show all copies", run: () => p.onOnly(null) }
                      : { text: `Show only ${e.name}`, run: () => p.onOnly(e.key) },
                    { text: "Split into separate copies", run: () => p.onSplit(e.groupId!) },
                  ]}
                />
              )}
              {hint && (
                <span className="lib-hint" data-testid="drop-hint">
                  {" "}
                  {hint}
                </span>
              )}
              {e.links.map((l) => (
                <div
                  key={l.id}
                  className="lib-backup-link"
                  data-testid="backup-link"
                  data-link={l.id}
                  onPointerDown={e.kind === "group" ? arm(l, e) : undefined}
                  data-dragging={(drag?.started && drag.linkId === l.id) || undefined}
                >
                  {p.renderLink(l, e)}
                  {!prov && <Menu label={`${p.nameOf(l)} menu`} items={linkMenu(l, e)} />}
                </div>
              ))}
              {e.kind === "group" && e.links.length === 0 && (
                <p className="lib-hint" data-testid="set-empty">
                  {drag?.started && isOver ? "Let go to add it" : "Drag a drive or LTO tape here"}{" "}
                  {!prov && e.groupId && (
                    <button
                      type="button"
                      className="lib-link"
                      onClick={(ev) => {
                        ev.stopPropagation();
                        p.onChooseFromList(e.groupId!);
                      }}
                    >
                      or choose them from a list
                    </button>
                  )}
                </p>
              )}
              {!prov && p.renderCopy?.(e)}
            </li>
          );
        })}
      </ul>
    </>
  );
}
