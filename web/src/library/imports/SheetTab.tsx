// The spreadsheet tab: a CSV or workbook of drives, its columns mapped to drive fields, every
// row reviewed with its warnings, then the drives created or updated one row at a time.
import { useEffect, useMemo, useState } from "react";
import { Check } from "lucide-react";
import { readBinaryFile } from "../../shared/shell/files";
import { errorText } from "../../shared/shell";
import { reportErrorText } from "../../shared/reports/handover";
import { Badge, Button, Checkbox, Field, FormGrid, List, Row, Select, Table, TextInput, type Column } from "../../shared/ui";
import { navigate } from "../frame/router";
import { importContext, countOf, type ImportContext } from "./commit";
import {
  chooseFile,
  CloseButton,
  DoneFooter,
  ErrorLine,
  FileLine,
  LinkButton,
  PickStep,
  RunProgress,
  StepFooter,
  useReadOnce,
  useRefreshAfterImport,
  useWindowDrops,
} from "./parts";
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

  const changeFile = <LinkButton onClick={() => void choose()}>Change file</LinkButton>;
  const close = <CloseButton />;

  if (step.at === "pick") {
    return (
      <PickStep glyph="XLSX" label="Drop a .csv or .xlsx" over={over} onPick={() => void choose()} error={<ErrorLine text={step.error} />}>
        {close}
        <Button variant="primary" onClick={() => void choose()}>
          Choose file
        </Button>
      </PickStep>
    );
  }
  if (step.at === "reading")
    return (
      <div className="imp-reading">
        <p className="imp-status">Reading the spreadsheet…</p>
        <StepFooter>{close}</StepFooter>
      </div>
    );
  if (step.at === "sheet") {
    return (
      <div className="imp-sheets">
        <FileLine name={step.file} detail={`· ${countOf(step.sheets.length, "sheet")}`} actions={changeFile} />
        <h3 className="imp-section">Which sheet?</h3>
        <List label="Sheets">
          {step.sheets.map((s, i) => (
            <li key={i} className="ui-row imp-sheet">
              <button
                type="button"
                className="imp-sheet-pick"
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
                <span className="imp-name">{s.name}</span> <span className="imp-sheet-rows">{countOf(s.rowCount, "row")}</span>
              </button>
            </li>
          ))}
        </List>
        <StepFooter>{close}</StepFooter>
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
        <RunProgress
          text={`Importing ${Math.min(step.done + 1, step.total)} of ${step.total}`}
          value={step.done / Math.max(1, step.total)}
        />
      </div>
    );
  }
  const { outcome } = step;
  const shown = outcome.errors.slice(0, 5).join(" ") + (outcome.errors.length > 5 ? ` ${outcome.errors.length - 5} more.` : "");
  return (
    <div className="imp-results" data-testid="import-results">
      <div className="imp-outcome">
        <Badge tone={outcome.written.length === 0 ? "neutral" : "success"}>
          {outcome.written.length === 0 ? "Nothing imported" : `${countOf(outcome.written.length, "drive")} imported`}
        </Badge>
      </div>
      {outcome.errors.length > 0 && (
        <div className="error block imp-error" role="alert">
          <span>{shown}</span> <LinkButton onClick={() => reportErrorText(outcome.errors.join("\n"))}>Report</LinkButton>
        </div>
      )}
      {outcome.written.length > 0 && (
        <List label="Imported drives">
          {outcome.written.map((w) => (
            <Row
              key={w.rowIndex}
              className="imp-done"
              data-testid="import-result"
              tabIndex={0}
              onClick={() => navigate(["drive", w.driveId])}
              onKeyDown={(e) => e.key === "Enter" && navigate(["drive", w.driveId])}
              icon={<Check size={16} />}
              title={w.label}
            />
          ))}
        </List>
      )}
      <DoneFooter again={{ label: "Import another spreadsheet", onClick: () => setStep({ at: "pick" }) }} />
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
  const columns: Column<Map<string, string>>[] = sheet.headers.map((h, i) => ({
    key: String(i),
    header: h,
    cell: (r) => r.get(h)?.trim() || "—",
  }));
  return (
    <div className="imp-map" data-testid="import-map">
      <div className="imp-fileline">
        <div className="imp-fileline-text">
          <h3 className="imp-section">Your spreadsheet</h3>
          <p className="imp-file-detail">First 3 rows of {step.file}.</p>
        </div>
        <div className="imp-fileline-actions">
          <span className="imp-file-detail">
            {countOf(sheet.rows.filter((r) => [...r.values()].some((v) => v.trim())).length, "drive")} detected ·
          </span>{" "}
          {changeFile}
        </div>
      </div>
      <Table label={`First 3 rows of ${step.file}`} columns={columns} rows={preview} rowKey={(r) => String(preview.indexOf(r))} />
      <h3 className="imp-section">Map your columns</h3>
      <FormGrid columns={1} className="imp-mapping">
        {sheet.headers.map((h, i) => {
          const t = mapping[i];
          const sample = first.get(h) ?? "";
          return (
            <div key={i} className="imp-maprow" data-testid="import-column">
              <div className="imp-mapfrom">
                <span className="imp-col">{h}</span> <span className="imp-sample">{sample}</span>
              </div>
              <div className="imp-mapto">
                <Select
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
                </Select>
                <span className="imp-mapstate">
                  {t !== "ignore" && (counts.get(t) ?? 0) > 1 ? (
                    <Badge tone="warning">Duplicate</Badge>
                  ) : t !== "ignore" ? (
                    <>
                      {" "}
                      <Badge tone="success">Mapped</Badge>
                    </>
                  ) : null}
                </span>
              </div>
              {naming?.column === i && (
                <div className="imp-newfield">
                  <TextInput
                    aria-label="Field name"
                    autoFocus
                    value={naming.name}
                    onChange={(e) => setNaming({ ...naming, name: e.target.value, error: undefined })}
                    onKeyDown={(e) => {
                      if (e.key === "Enter") void create();
                      if (e.key === "Escape") setNaming(null);
                    }}
                  />
                  <Button size="sm" variant="primary" onClick={() => void create()}>
                    Create
                  </Button>
                  <Button size="sm" onClick={() => setNaming(null)}>
                    Cancel
                  </Button>
                  {naming.error && <span className="error">{naming.error}</span>}
                </div>
              )}
            </div>
          );
        })}
      </FormGrid>
      <FormGrid className="imp-owner">
        <Field label="Owned by">
          <Select value={owner} onChange={(e) => setOwner(e.target.value)}>
            <option value="">{selfName}</option>
            {(lists?.contacts ?? []).map((c) => (
              <option key={c.id} value={c.id}>
                {c.company || c.name || "Unnamed contact"}
              </option>
            ))}
          </Select>
        </Field>
      </FormGrid>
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
      <StepFooter>
        <Button variant="primary" disabled={!mapping.includes("label") || duplicate || !lists} onClick={() => onContinue(mapping)}>
          Continue
        </Button>
      </StepFooter>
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
      <FileLine name={step.file} detail={`· ${countOf(rows.length, "drive")}`} actions={changeFile} />
      {missing.length > 0 && (
        <div className="imp-notice">
          <span>
            {missing.length === 1
              ? `"${missing[0]}" isn't one of your locations yet.`
              : `${missing.length} locations aren't in Fennel Crag yet.`}
          </span>{" "}
          <Button size="sm" busy={creating} onClick={() => void createMissing()}>
            {creating ? "Creating…" : missing.length === 1 ? "Create it" : "Create them"}
          </Button>
        </div>
      )}
      <div className="imp-count">
        <span>
          {selected} of {rows.length} selected
        </span>{" "}
        <LinkButton onClick={() => setRows(rows.map((r) => ({ ...r, selected: selected !== rows.length })))}>
          {selected === rows.length ? "Select none" : "Select all"}
        </LinkButton>
      </div>
      <List label="Drives in the spreadsheet" className="imp-plans">
        {rows.map((r, i) => {
          const facts = [r.brand, r.model, r.capacityGb !== null ? capacityText(r.capacityGb) : "", r.manufacturerSerial]
            .filter(Boolean)
            .join(" · ");
          const warnings = r.isDuplicate ? r.warnings.filter((w) => !w.startsWith("Serial number already exists")) : r.warnings;
          return (
            <Row
              key={r.rowIndex}
              className="imp-plan"
              data-testid="import-row"
              title={
                <Checkbox
                  className="imp-plan-check"
                  aria-label={"Import row " + r.rowIndex}
                  checked={r.selected}
                  onChange={(e) => setRows(rows.map((x, j) => (j === i ? { ...x, selected: e.target.checked } : x)))}
                  label={<span className="imp-name">{r.label || `Drive #${r.rowIndex}`}</span>}
                />
              }
              subtitle={facts ? <span className="imp-meta">{facts}</span> : undefined}
              meta={
                r.isDuplicate && (
                  <span className="imp-dup">
                    <span className="imp-warn">Already added</span>{" "}
                    <LinkButton
                      onClick={() =>
                        setRows(
                          rows.map((x, j) => (j === i ? { ...x, duplicateAction: x.duplicateAction === "skip" ? "update" : "skip" } : x)),
                        )
                      }
                    >
                      {r.duplicateAction === "skip" ? "Skip" : "Update"}
                    </LinkButton>
                  </span>
                )
              }
              below={
                warnings.length > 0 && (
                  <>
                    {warnings.map((w) => (
                      <div key={w} className="imp-warn">
                        {w}
                      </div>
                    ))}
                  </>
                )
              }
            />
          );
        })}
      </List>
      <StepFooter>
        <Button onClick={back}>Back</Button>
        <Button variant="primary" disabled={todo === 0} onClick={() => void start()}>
          Import {countOf(todo, "drive")}
        </Button>
      </StepFooter>
    </div>
  );
}
