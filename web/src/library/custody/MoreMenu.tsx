// The drive page's More menu ("⋯"): the entries registered with `registerDriveMoreItem`
// (moreItems.ts), each offered or not for the drive; the button shows only while one is.
import { useRef, useState } from "react";
import type { DrivePageProps } from "../drive/slots";
import { useDismiss } from "../../shared/custody/common";
import { Ellipsis } from "lucide-react";
import { IconButton } from "../../shared/ui";
import { driveMoreItems } from "./moreItems";

export function MoreMenu(props: DrivePageProps) {
  const answers = driveMoreItems().map(({ id, value: use }) => ({ id, ...use(props) }));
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
