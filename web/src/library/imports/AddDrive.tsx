// The overview's "+ Add drive": setting up a connected drive, or bringing drives in from a
// spreadsheet or another cataloguing tool.
import { useState } from "react";
import { Button, Dialog, Menu, MenuItem } from "../../shared/ui";
import { navigate } from "../frame/router";
import { importRouteFor } from "./commit";
import { chooseFile, useWindowDrops } from "./parts";
import "./imports.css";

const FILTERS = {
  sheet: { name: "Spreadsheet", extensions: ["csv", "xlsx", "xls"] },
  catalog: { name: "DiskCatalogMaker catalog", extensions: ["dcmd", "dcm"] },
};

export function AddDriveButton() {
  const [open, setOpen] = useState(false);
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
        <Dialog
          open
          onOpenChange={setOpen}
          title="Add drive"
          description="Connect a drive to set it up, or bring drives in from a spreadsheet or a catalog: choose Import, or drop the file here."
          className={over ? "imp-add-drive over" : "imp-add-drive"}
          data-testid="add-drive"
          noClose
          footer={
            <>
              <Button onClick={() => setOpen(false)}>Close</Button>
              <Menu trigger={<Button variant="primary">Import</Button>}>
                <MenuItem onSelect={() => void pick("sheet")}>
                  Spreadsheet <span className="lib-menu-note">.csv, .xlsx</span>
                </MenuItem>
                <MenuItem onSelect={() => void pick("catalog")}>DiskCatalogMaker catalog</MenuItem>
                <MenuItem
                  onSelect={() => {
                    setOpen(false);
                    navigate(["import", "neofinder"]);
                  }}
                >
                  NeoFinder catalogs
                </MenuItem>
              </Menu>
            </>
          }
        />
      )}
    </>
  );
}
