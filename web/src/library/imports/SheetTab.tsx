// The spreadsheet tab: a CSV or workbook of drives, its columns mapped to drive fields, every
// row reviewed with its warnings, then the drives created or updated one row at a time.
import { useEffect, useMemo, useState } from "react";
import { readBinaryFile } from "../../shared/shell/files";
import { errorText } from "../../shared/shell";
import { reportErrorText } from "../../shared/reports/handover";
import { navigate } from "../frame/router";
import { importContext, countOf, type ImportContext } from "./commit";
import { chooseFile, CloseButton, useReadOnce, useRefreshAfterImport, useWindowDrops } from "./parts";
import {
  autoMap,
  buildRows,
  capacityText,
  rowsToWrite,
  SHEET_FIELDS,
  toSheet,
  type ColumnTarget,
  type Sheet,
  type SheetRow,
} from "./sheet";
import { readSpreadsheet, SheetReadError, type ReadSheet } from "./sheetRead";
import { createCustomField, createLocations, loadSheetLists, writeSheetRows, type SheetLists, type SheetOutcome } from "./sheetWrite";

type Step =
  | { at: "pick"; error?: string }
  | { at: "reading" }
  | { at: "sheet"; file: string; sheets: ReadSheet[] }
  | { at: "map"; file: string; sheet: Sheet; mapping: ColumnTarget[] }
  | { at: "review"; file: string; sheet: Sheet; mapping: ColumnTarget[]; rows: SheetRow[] }
  | { at: "importing"; done: number; total: number }
  | { at: "results"; outcome: SheetOutcome };

const baseName = (p: string) => p.replace(/\/+$/, "").split("/").pop() ?? p;

export function SheetTab({ file }: { file: string | null }) {
  const [step, setStep] = useState<Step>({ at: "pick" });
  const [ctx, setCtx] = useState<ImportContext | null>(null);
  const [lists, setLists] = useState<SheetLists | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [owner, setOwner] = useState<string>("");
  const refresh = useRefreshAfterImport();

  useEffect(() => {
    void importContext().then(
      async (c) => {
        setCtx(c);
        setLists(await loadSheetLists(c));
      },
      (e) => setLoadError(`Your account couldn't be read, so nothing can be imported (${errorText(e)}).`),
    );
  }, []);

  const takeSheet = (fileName: string, s: ReadSheet) => {
    const sheet = toSheet(s.cells);
    if (sheet.headers.length === 0 || sheet.rows.length === 0) throw new SheetReadError("That sheet has no rows to import.");
    setStep({
      at: "map",
      file: fileName,
      sheet,
      mapping: autoMap(
        sheet.headers,
        (lists?.customFields ?? []).map((f) => f.name),
      ),
    });
  };
  const read = async (path: string) => {
    setStep({ at: "reading" });
    try {
      const sheets = await readSpreadsheet(path, await readBinaryFile(path));
      const nonEmpty = sheets.filter((s) => s.cells.some((r) => r.some((c) => c.trim() !== "")));
      if (sheets.length === 1 || nonEmpty.length === 0) {
        if (nonEmpty.length === 0) throw new SheetReadError("The selected sheet appears to be empty.");
        takeSheet(baseName(path), sheets[0]);
      } else setStep({ at: "sheet", file: baseName(path), sheets });
    } catch (e) {
      setStep({
        at: "pick",
        error: e instanceof SheetReadError ? e.message : `That file could not be read as a spreadsheet (${errorText(e)}).`,
      });
    }
  };
  const choose = async () => {
    const path = await chooseFile({ name: "Spreadsheet", extensions: ["csv", "xlsx", "xls"] }).catch(() => null);
    if (path) await read(path);
  };
  useReadOnce(file, read);
  // Drops are read only while a file is being picked.
  const over = useWindowDrops(step.at === "pick", (paths) => void read(paths[0]));

  const changeFile = (
    <button type="button" className="link" onClick={() => void choose()}>
      Change file
    </button>
  );
  const close = <CloseButton />;

  if (step.at === "pick") {
    return (
      <div className="imp-pick" data-testid="import-pick">
        <button type="button" className={over ? "imp-drop over" : "imp-drop"} data-over={over || undefined} onClick={() => void choose()}>
          <span className="imp-glyph">XLSX</span>
          <span>Drop a .csv or .xlsx</span>
        </button>
        <button type="button" onClick={() => void choose()}>
          Choose file
        </button>
        {step.error && (
          <div className="error block" role="alert">
            {step.error}
          </div>
        )}
        {close}
      </div>
    );
  }
  if (step.at === "reading") return <div className="imp-reading">Reading the spreadsheet…{close}</div>;
  if (step.at === "sheet") {
    return (
      <div className="imp-sheets">
        <div>
          {step.file} · {countOf(step.sheets.length, "sheet")} {changeFile}
        </div>
        <h3>Which sheet?</h3>
        <ul>
          {step.sheets.map((s, i) => (
            <li key={i}>
              <button
                type="button"
                onClick={() => {
                  try {
                    if (s.rowCount === 0 && !s.cells.some((r) => r.some((c) => c.trim())))
                      throw new SheetReadError("The selected sheet appears to be empty.");
                    takeSheet(step.file, s);
                  } catch (e) {
                    setStep({
                      at: "pick",
                      error: e instanceof SheetReadError ? e.message : `That file could not be read as a spreadsheet (${errorText(e)}).`,
                    });
                  }
                }}
              >
                {s.name} <span>{countOf(s.rowCount, "row")}</span>
              </button>
            </li>
          ))}
        </ul>
        {close}
      </div>
    );
  }
  if (step.at === "map") {
    return (
      <MapStep
        step={step}
        lists={lists}
        loadError={loadError}
        ctx={ctx}
        setLists={setLists}
        owner={owner}
        setOwner={setOwner}
        changeFile={changeFile}
        onContinue={(mapping) => setStep({ ...step, at: "review", mapping, rows: buildRows(step.sheet, mapping, listsCtx(lists)) })}
        setMapping={(mapping) => setStep({ ...step, mapping })}
      />
    );
  }
  if (step.at === "review") {
    return (
      <ReviewStep
        step={step}
        lists={lists}
        ctx={ctx}
        setLists={setLists}
        changeFile={changeFile}
        setRows={(rows) => setStep({ ...step, rows })}
        back={() => setStep({ at: "map", file: step.file, sheet: step.sheet, mapping: step.mapping })}
        start={async () => {
          if (!ctx || !lists) return;
          const todo = rowsToWrite(step.rows);
          setStep({ at: "importing", done: 0, total: todo.length });
          const outcome = await writeSheetRows(todo, ctx, lists, owner || null, (done, total) => setStep({ at: "importing", done, total }));
          refresh();
          setStep({ at: "results", outcome });
        }}
      />
    );
  }
  if (step.at === "importing") {
    return (
      <div className="imp-importing" data-testid="import-progress">
        Importing {Math.min(step.done + 1, step.total)} of {step.total}
        <div className="imp-bar">
          <div style={{ width: `${(100 * step.done) / Math.max(1, step.total)}%` }} />
        </div>
      </div>
    );
  }
  const { outcome } = step;
  const shown = outcome.errors.slice(0, 5).join(" ") + (outcome.errors.length > 5 ? ` ${outcome.errors.length - 5} more.` : "");
  return (
    <div className="imp-results" data-testid="import-results">
      <div className="imp-badge">
        {outcome.written.length === 0 ? "Nothing imported" : `${countOf(outcome.written.length, "drive")} imported`}
      </div>
      {outcome.errors.length > 0 && (
        <div className="imp-warn" role="alert">
          {shown}{" "}
          <button type="button" className="link" onClick={() => reportErrorText(outcome.errors.join("\n"))}>
            Report
          </button>
        </div>
      )}
      <ul className="imp-rows">
        {outcome.written.map((w) => (
          <li
            key={w.rowIndex}
            className="imp-row imp-done"
            data-testid="import-result"
            tabIndex={0}
            onClick={() => navigate(["drive", w.driveId])}
            onKeyDown={(e) => e.key === "Enter" && navigate(["drive", w.driveId])}
          >
            ✓ {w.label}
          </li>
        ))}
      </ul>
      <button type="button" onClick={() => setStep({ at: "pick" })}>
        Import another spreadsheet
      </button>
      <button type="button" className="primary" onClick={() => navigate([])}>
        Done
      </button>
    </div>
  );
}

const listsCtx = (lists: SheetLists | null) => ({
  serials: lists?.serials ?? [],
  contacts: lists?.contacts ?? [],
  locations: lists?.locations ?? [],
});

function MapStep({
  step,
  lists,
  loadError,
  ctx,
  setLists,
  owner,
  setOwner,
  changeFile,
  onContinue,
  setMapping,
}: {
  step: Extract<Step, { at: "map" }>;
  lists: SheetLists | null;
  loadError: string | null;
  ctx: ImportContext | null;
  setLists: (l: SheetLists) => void;
  owner: string;
  setOwner: (o: string) => void;
  changeFile: React.ReactNode;
  onContinue: (m: ColumnTarget[]) => void;
  setMapping: (m: ColumnTarget[]) => void;
}) {
  const [naming, setNaming] = useState<{ column: number; name: string; error?: string } | null>(null);
  const { sheet, mapping } = step;
  const counts = new Map<string, number>();
  for (const t of mapping) if (t !== "ignore") counts.set(t, (counts.get(t) ?? 0) + 1);
  const duplicate = [...counts.values()].some((n) => n > 1);
  const first = sheet.rows.find((r) => [...r.values()].some((v) => v.trim())) ?? new Map<string, string>();
  const preview = sheet.rows.slice(0, 3);
  const selfName = lists?.teamName || lists?.userName || lists?.userEmail || "Me";
  const create = async () => {
    if (!naming || !ctx || !lists) return;
    const name = naming.name.trim();
    if (lists.customFields.some((f) => f.name.toLowerCase() === name.toLowerCase())) {
      setNaming({ ...naming, error: "A field with that name already exists." });
      return;
    }
    try {
      const f = await createCustomField(name, lists, ctx);
      setLists({ ...lists, customFields: [...lists.customFields, f] });
      setMapping(mapping.map((t, i) => (i === naming.column ? (`custom:${f.name}` as ColumnTarget) : t)));
      setNaming(null);
    } catch (e) {
      setNaming({ ...naming, error: errorText(e) });
    }
  };
  return (
    <div className="imp-map" data-testid="import-map">
      <h3>Your spreadsheet</h3>
      <p>First 3 rows of {step.file}.</p>
      <div>
        {countOf(sheet.rows.filter((r) => [...r.values()].some((v) => v.trim())).length, "drive")} detected · {changeFile}
      </div>
      <table className="imp-table">
        <thead>
          <tr>
            {sheet.headers.map((h, i) => (
              <th key={i}>{h}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {preview.map((r, j) => (
            <tr key={j}>
              {sheet.headers.map((h, i) => (
                <td key={i}>{r.get(h)?.trim() || "—"}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
      <h3>Map your columns</h3>
      <ul className="imp-mapping">
        {sheet.headers.map((h, i) => {
          const t = mapping[i];
          return (
            <li key={i} data-testid="import-column">
              <span className="imp-col">{h}</span> <span className="imp-sample">{first.get(h) ?? ""}</span>
              <select
                aria-label={"Map " + h}
                value={t}
                onChange={(e) => {
                  if (e.target.value === "new") setNaming({ column: i, name: h });
                  else setMapping(mapping.map((x, j) => (j === i ? (e.target.value as ColumnTarget) : x)));
                }}
              >
                <option value="ignore">Ignore this column</option>
                <optgroup label="Drive fields">
                  {SHEET_FIELDS.map(([f, label]) => (
                    <option key={f} value={f}>
                      {label}
                    </option>
                  ))}
                </optgroup>
                <optgroup label="Custom fields">
                  {(lists?.customFields ?? []).map((f) => (
                    <option key={f.id} value={`custom:${f.name}`}>
                      {f.name}
                    </option>
                  ))}
                  <option value="new">New field</option>
                </optgroup>
              </select>
              {t !== "ignore" && (counts.get(t) ?? 0) > 1 ? (
                <span className="imp-warn">Duplicate</span>
              ) : t !== "ignore" ? (
                <span> Mapped</span>
              ) : null}
              {naming?.column === i && (
                <span className="imp-newfield">
                  <input
                    aria-label="Field name"
                    autoFocus
                    value={naming.name}
                    onChange={(e) => setNaming({ ...naming, name: e.target.value, error: undefined })}
                    onKeyDown={(e) => {
                      if (e.key === "Enter") void create();
                      if (e.key === "Escape") setNaming(null);
                    }}
                  />
                  <button type="button" onClick={() => void create()}>
                    Create
                  </button>
                  <button type="button" onClick={() => setNaming(null)}>
                    Cancel
                  </button>
                  {naming.error && <span className="error">{naming.error}</span>}
                </span>
              )}
            </li>
          );
        })}
      </ul>
      <label>
        Owned by
        <select value={owner} onChange={(e) => setOwner(e.target.value)}>
          <option value="">{selfName}</option>
          {(lists?.contacts ?? []).map((c) => (
            <option key={c.id} value={c.id}>
              {c.company || c.name || "Unnamed contact"}
            </option>
          ))}
        </select>
      </label>
      {!mapping.includes("label") && <div className="imp-warn">Map a column to Name.</div>}
      {/* The rows are checked against the drives, locations and contacts already there: the review waits for them. */}
      {loadError ? (
        <div className="imp-warn" role="alert">
          {loadError}
        </div>
      ) : (
        !lists && (
          <div className="imp-meta" data-testid="import-lists-loading">
            Loading your drives, locations and contacts…
          </div>
        )
      )}
      <button
        type="button"
        className="primary"
        disabled={!mapping.includes("label") || duplicate || !lists}
        onClick={() => onContinue(mapping)}
      >
        Continue
      </button>
    </div>
  );
}

function ReviewStep({
  step,
  lists,
  ctx,
  setLists,
  changeFile,
  setRows,
  back,
  start,
}: {
  step: Extract<Step, { at: "review" }>;
  lists: SheetLists | null;
  ctx: ImportContext | null;
  setLists: (l: SheetLists) => void;
  changeFile: React.ReactNode;
  setRows: (r: SheetRow[]) => void;
  back: () => void;
  start: () => Promise<void>;
}) {
  const [creating, setCreating] = useState(false);
  const { rows } = step;
  const missing = useMemo(() => {
    const known = new Set((lists?.locations ?? []).map((l) => l.name.toLowerCase()));
    const seen = new Map<string, string>();
    for (const r of rows)
      if (r.locationName && !known.has(r.locationName.toLowerCase())) seen.set(r.locationName.toLowerCase(), r.locationName);
    return [...seen.values()];
  }, [rows, lists]);
  const selected = rows.filter((r) => r.selected).length;
  const todo = rowsToWrite(rows).length;
  const createMissing = async () => {
    if (!ctx || !lists) return;
    setCreating(true);
    const made = await createLocations(missing, ctx);
    const next = { ...lists, locations: [...lists.locations, ...made] };
    setLists(next);
    const rebuilt = buildRows(step.sheet, step.mapping, listsCtx(next));
    setRows(
      rebuilt.map((r, i) => ({
        ...r,
        selected: rows[i]?.selected ?? r.selected,
        duplicateAction: rows[i]?.duplicateAction ?? r.duplicateAction,
      })),
    );
    setCreating(false);
  };
  return (
    <div className="imp-review" data-testid="import-review">
      <div>
        {step.file} · {countOf(rows.length, "drive")} {changeFile}
      </div>
      {missing.length > 0 && (
        <div className="imp-notice">
          {missing.length === 1
            ? `"${missing[0]}" isn't one of your locations yet.`
            : `${missing.length} locations aren't in Fennel Crag yet.`}{" "}
          <button type="button" disabled={creating} onClick={() => void createMissing()}>
            {creating ? "Creating…" : missing.length === 1 ? "Create it" : "Create them"}
          </button>
        </div>
      )}
      <div>
        {selected} of {rows.length} selected{" "}
        <button type="button" className="link" onClick={() => setRows(rows.map((r) => ({ ...r, selected: selected !== rows.length })))}>
          {selected === rows.length ? "Select none" : "Select all"}
        </button>
      </div>
      <ul className="imp-rows">
        {rows.map((r, i) => {
          const facts = [r.brand, r.model, r.capacityGb !== null ? capacityText(r.capacityGb) : "", r.manufacturerSerial]
            .filter(Boolean)
            .join(" · ");
          const warnings = r.isDuplicate ? r.warnings.filter((w) => !w.startsWith("Serial number already exists")) : r.warnings;
          return (
            <li key={r.rowIndex} className="imp-row" data-testid="import-row">
              <input
                type="checkbox"
                aria-label={"Import row " + r.rowIndex}
                checked={r.selected}
                onChange={(e) => setRows(rows.map((x, j) => (j === i ? { ...x, selected: e.target.checked } : x)))}
              />
              <span className="imp-name">{r.label || `Drive #${r.rowIndex}`}</span> <span className="imp-meta">{facts}</span>
              {warnings.map((w) => (
                <div key={w} className="imp-warn">
                  {w}
                </div>
              ))}
              {r.isDuplicate && (
                <span>
                  Already added{" "}
                  <button
                    type="button"
                    className="link"
                    onClick={() =>
                      setRows(
                        rows.map((x, j) => (j === i ? { ...x, duplicateAction: x.duplicateAction === "skip" ? "update" : "skip" } : x)),
                      )
                    }
                  >
                    {r.duplicateAction === "skip" ? "Skip" : "Update"}
                  </button>
                </span>
              )}
            </li>
          );
        })}
      </ul>
      <button type="button" onClick={back}>
        Back
      </button>
      <button type="button" className="primary" disabled={todo === 0} onClick={() => void start()}>
        Import {countOf(todo, "drive")}
      </button>
    </div>
  );
}
