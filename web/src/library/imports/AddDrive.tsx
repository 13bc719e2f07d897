// The overview's "+ Add drive": setting up a connected drive, or bringing drives in from a
// spreadsheet or another cataloguing tool.
import { useState } from "react";
import { navigate } from "../frame/router";
import { importRouteFor } from "./commit";
import { chooseFile, useWindowDrops } from "./parts";

const FILTERS = {
  sheet: { name: "Spreadsheet", extensions: ["csv", "xlsx", "xls"] },
  catalog: { name: "DiskCatalogMaker catalog", extensions: ["dcmd", "dcm"] },
};

export function AddDriveButton() {
  const [open, setOpen] = useState(false);
  const [menu, setMenu] = useState(false);
  const route = (path: string | null) => {
    const to = path ? importRouteFor(path) : null;
    if (!to) return;
    setOpen(false);
    navigate(to.segments, { file: to.file });
  };
  const pick = async (kind: keyof typeof FILTERS) => route(await chooseFile(FILTERS[kind]).catch(() => null));
  // A file dropped while the dialog is open goes where its kind is imported; others do nothing.
  const over = useWindowDrops(open, (paths) => route(paths[0]));
  return (
    <>
      <button type="button" className="lib-add-drive" onClick={() => setOpen(true)}>
        + Add drive
      </button>
      {open && (
        <div
          className={over ? "lib-dialog over" : "lib-dialog"}
          role="dialog"
          aria-label="Add drive"
          data-testid="add-drive"
          data-over={over || undefined}
        >
          <button type="button" aria-haspopup="menu" aria-expanded={menu} onClick={() => setMenu(!menu)}>
            Import
          </button>
          {menu && (
            <div role="menu" className="lib-menu">
              <button type="button" role="menuitem" onClick={() => void pick("sheet")}>
                Spreadsheet <span className="lib-menu-note">.csv, .xlsx</span>
              </button>
              <button type="button" role="menuitem" onClick={() => void pick("catalog")}>
                DiskCatalogMaker catalog
              </button>
              <button
                type="button"
                role="menuitem"
                onClick={() => {
                  setOpen(false);
                  navigate(["import", "neofinder"]);
                }}
              >
                NeoFinder catalogs
              </button>
            </div>
          )}
          <button type="button" onClick={() => setOpen(false)}>
            Close
          </button>
        </div>
      )}
    </>
  );
}
