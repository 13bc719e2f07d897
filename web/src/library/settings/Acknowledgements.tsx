// The acknowledgements view: the sections registered by other features (camera SDKs of this
// build, looks) and the open-source packages of the pages, with a filter; a dialog over the
// settings page that closes on a click outside it or Escape.
import { useState } from "react";
import pkg from "../../../package.json";
import { Dialog, TextInput } from "../../shared/ui";
import { acknowledgementSections } from "./slots";

const PACKAGES = Object.keys((pkg as { dependencies?: Record<string, string> }).dependencies ?? {}).sort();

export function Acknowledgements({ onClose }: { onClose: () => void }) {
  const [filter, setFilter] = useState("");
  const f = filter.trim().toLowerCase();
  const packages = PACKAGES.filter((p) => p.toLowerCase().includes(f));
  return (
    <Dialog open onOpenChange={(o) => !o && onClose()} title="Acknowledgements" width={560} data-testid="acknowledgements">
      <TextInput type="search" placeholder="Filter" aria-label="Filter" value={filter} onChange={(e) => setFilter(e.target.value)} />
      {acknowledgementSections().map((s) =>
        s.ownHeading ? (
          <s.component key={s.title} filter={f} />
        ) : (
          <section key={s.title}>
            <h3>{s.title}</h3>
            <s.component filter={f} />
          </section>
        ),
      )}
      <section>
        <h3>Open-source packages</h3>
        <ul>
          {packages.map((p) => (
            <li key={p}>{p}</li>
          ))}
        </ul>
      </section>
    </Dialog>
  );
}
