// The drive page's More menu ("⋯"): entries other features register with `registerDriveMoreItem`.
// Each entry is a hook called on every render of the page's header, in registration order; it
// answers the menu line when the entry is offered for the drive (null otherwise) and may answer
// a view of its own (a dialog it opened). The button shows only while some entry is offered.
import { useRef, useState, type ReactNode } from "react";
import type { DrivePageProps } from "../drive/slots";
import { useDismiss } from "./common";
import { Ellipsis } from "lucide-react";
import { IconButton } from "../../shared/ui";
import { Registry } from "../../shared/frame/registry";

export interface MoreMenuLine {
  label: string;
  title?: string;
  run: () => void;
}
export interface MoreMenuItem {
  line: MoreMenuLine | null;
  view?: ReactNode;
}
export type MoreMenuHook = (props: DrivePageProps) => MoreMenuItem;

const items = new Registry<string, MoreMenuHook>();

/**
 * Adds an entry to the More menu; the same id again replaces it. Register at start only: the
 * entries' hooks must be the same on every render.
 */
export function registerDriveMoreItem(id: string, use: MoreMenuHook): void {
  items.put(id, use);
}

export function MoreMenu(props: DrivePageProps) {
  const answers = items.entries().map(({ id, value: use }) => ({ id, ...use(props) }));
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useDismiss(open, box, () => setOpen(false));
  const offered = answers.filter((a) => a.line !== null);
  const views = answers.filter((a) => a.view).map((a) => <span key={a.id}>{a.view}</span>);
  if (offered.length === 0) return <>{views}</>;
  // The entries' views (dialogs) sit beside the menu's box, which would otherwise be their
  // positioned ancestor and clip the overlay to the button's size.
  return (
    <>
      <div className="cu-locbox" ref={box}>
        <IconButton
          label="More"
          variant="secondary"
          icon={<Ellipsis size={16} />}
          aria-haspopup="menu"
          aria-expanded={open}
          onClick={() => setOpen(!open)}
        />
        {open && (
          <div className="cu-menu cu-menu-right" role="menu">
            {offered.map((a) => (
              <button
                key={a.id}
                type="button"
                role="menuitem"
                title={a.line!.title}
                onClick={() => {
                  setOpen(false);
                  a.line!.run();
                }}
              >
                {a.line!.label}
              </button>
            ))}
          </div>
        )}
      </div>
      {views}
    </>
  );
}
