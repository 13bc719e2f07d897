// The import view (#/import/<kind>): a tab per source of drives. The DiskCatalogMaker tab reads
// a catalogue, previews its disks and commits the chosen ones one after another.
import "./imports.css";
import { useState } from "react";
import { Check, HardDrive, LoaderCircle } from "lucide-react";
import { Badge, Button, List, Row, TextInput } from "../../shared/ui";
import { readBinaryFile } from "../../shared/shell/files";
import { errorText } from "../../shared/shell";
import type { ViewProps } from "../frame/views";
import { navigate } from "../frame/router";
import { readDcmCatalog, DcmCorruptCatalog, DcmUnsupportedVersion } from "./dcm";
import { buildPlans, commitDcmPlan, contextLabels, countOf, importContext, sizeText, type ImportPlan, type ImportResult } from "./commit";
import { SheetTab } from "./SheetTab";
import {
  chooseFile,
  CloseButton,
  DoneFooter,
  ErrorLine,
  FileLine,
  ImportProgress,
  LinkButton,
  PickStep,
  StepFooter,
  useReadOnce,
  useRefreshAfterImport,
  useWindowDrops,
} from "./parts";
import { NeoFinderTab } from "./NeoFinderTab";

const TABS = [
  ["sheet", "Spreadsheet"],
  ["neofinder", "NeoFinder"],
  ["catalog", "DiskCatalogMaker"],
] as const;

export function ImportView({ route }: ViewProps) {
  const kind = route.importKind ?? "catalog";
  return (
    <section className="lib-view imp-view" data-testid="view-import">
      <h1 className="lib-view-title">Import a catalogue</h1>
      <div className="imp-tabs" role="tablist">
        {TABS.map(([k, label]) => (
          <button
            key={k}
            type="button"
            role="tab"
            aria-selected={kind === k}
            onClick={() => navigate(k === "catalog" ? ["import"] : ["import", k])}
          >
            {label}
          </button>
        ))}
      </div>
      {kind === "catalog" ? (
        <DcmTab key={route.importFile ?? ""} file={route.importFile ?? null} />
      ) : kind === "sheet" ? (
        <SheetTab key={route.importFile ?? ""} file={route.importFile ?? null} />
      ) : (
        <NeoFinderTab key={route.importFile ?? ""} file={route.importFile ?? null} />
      )}
    </section>
  );
}

/** The file a catalogue path names: "Catalog.dcm" inside a ".dcmd" package. */
export function catalogFile(path: string): string {
  const m = /^(.*\.dcmd)\/?$/i.exec(path);
  return m ? m[1] + "/Catalog.dcm" : path;
}

const lastComponent = (path: string) => path.replace(/\/+$/, "").split("/").pop() ?? path;
const catalogDate = (iso: string) => new Date(iso).toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" });

type Step =
  | { at: "pick"; error?: string }
  | { at: "reading" }
  | { at: "preview"; name: string; plans: ImportPlan[] }
  | { at: "importing"; plans: ImportPlan[]; results: ImportResult[]; current: number }
  | { at: "results"; plans: ImportPlan[]; results: ImportResult[] };

function DcmTab({ file }: { file: string | null }) {
  const [step, setStep] = useState<Step>({ at: "pick" });
  const refresh = useRefreshAfterImport();

  const read = async (path: string) => {
    setStep({ at: "reading" });
    try {
      const bytes = await readBinaryFile(catalogFile(path));
      const disks = readDcmCatalog(bytes);
      const labels = await contextLabels(await importContext());
      setStep({ at: "preview", name: lastComponent(path), plans: buildPlans(disks, labels) });
    } catch (e) {
      const error =
        e instanceof DcmCorruptCatalog || e instanceof DcmUnsupportedVersion
          ? e.message
          : `That file could not be read as a DiskCatalogMaker catalog (${errorText(e)}).`;
      setStep({ at: "pick", error });
    }
  };
  const choose = async () => {
    const path = await chooseFile({ name: "DiskCatalogMaker catalog", extensions: ["dcmd", "dcm"] }).catch(() => null);
    if (path) await read(path);
  };
  useReadOnce(file, read);
  // Listened to in every step; a drop while a catalogue is read or imported is ignored.
  const busy = step.at === "reading" || step.at === "importing";
  const over = useWindowDrops(true, (paths) => {
    if (!busy) void read(paths[0]);
  });

  const run = async (plans: ImportPlan[]) => {
    const chosen = plans.filter((p) => p.selected);
    const results: ImportResult[] = [];
    let ctx;
    try {
      ctx = await importContext();
    } catch (e) {
      setStep({
        at: "results",
        plans: chosen,
        results: chosen.map((p) => ({ label: p.label.trim() || p.disk.name, error: errorText(e) })),
      });
      return;
    }
    for (let i = 0; i < chosen.length; i++) {
      setStep({ at: "importing", plans: chosen, results: [...results], current: i });
      results.push(await commitDcmPlan(chosen[i], ctx));
    }
    setStep({ at: "importing", plans: chosen, results: [...results], current: chosen.length });
    refresh();
    setStep({ at: "results", plans: chosen, results });
  };

  const close = <CloseButton />;
  if (step.at === "pick") {
    return (
      <PickStep
        glyph="DCMD"
        label="Drop a DiskCatalogMaker catalog"
        over={over}
        onPick={() => void choose()}
        error={<ErrorLine text={step.error} report />}
      >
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
        <p className="imp-status">Reading the catalog…</p>
        <StepFooter>{close}</StepFooter>
      </div>
    );
  if (step.at === "preview") {
    const { plans } = step;
    const chosen = plans.filter((p) => p.selected).length;
    const set = (i: number, change: Partial<ImportPlan>) =>
      setStep({ ...step, plans: plans.map((p, j) => (j === i ? { ...p, ...change } : p)) });
    const all = chosen === plans.length;
    return (
      <div className="imp-preview" data-testid="import-preview">
        <FileLine
          glyph="DCMD"
          name={step.name}
          detail={[
            countOf(plans.length, "disk"),
            countOf(
              plans.reduce((n, p) => n + p.disk.fileCount, 0),
              "file",
            ),
            sizeText(plans.reduce((n, p) => n + p.disk.totalBytes, 0)),
          ].join(" · ")}
          actions={<LinkButton onClick={() => void choose()}>Change file</LinkButton>}
        />
        <div className="imp-count">
          <span>
            {chosen} of {plans.length} selected
          </span>{" "}
          <LinkButton onClick={() => setStep({ ...step, plans: plans.map((p) => ({ ...p, selected: !all })) })}>
            {all ? "Select none" : "Select all"}
          </LinkButton>
        </div>
        <List label="Disks in the catalog" className="imp-plans">
          {plans.map((p, i) => (
            <Row
              key={i}
              className="imp-plan"
              data-testid="import-row"
              title={
                <span className="imp-plan-title">
                  <input
                    type="checkbox"
                    className="ui-checkbox"
                    aria-label={"Import " + p.disk.name}
                    checked={p.selected}
                    onChange={(e) => set(i, { selected: e.target.checked })}
                  />
                  <HardDrive className="imp-plan-icon" size={16} aria-hidden />
                  <TextInput name="Name" aria-label="Name" value={p.label} onChange={(e) => set(i, { label: e.target.value })} />
                </span>
              }
              subtitle={
                <span className="imp-meta">
                  {p.duplicate && <span className="imp-warn">Already in Fennel Crag · </span>}
                  {countOf(p.disk.fileCount, "file")}
                  {!p.duplicate && p.disk.catalogedAt && ` · Cataloged ${catalogDate(p.disk.catalogedAt)}`}
                </span>
              }
              meta={<span className="imp-size">{sizeText(p.disk.totalBytes)}</span>}
            />
          ))}
        </List>
        <StepFooter>
          {close}
          <Button variant="primary" disabled={chosen === 0} onClick={() => void run(plans)}>
            Import {countOf(chosen, "drive")}
          </Button>
        </StepFooter>
      </div>
    );
  }
  if (step.at === "importing") {
    const { plans, results, current } = step;
    return (
      <div className="imp-importing" data-testid="import-progress">
        <ImportProgress labels={plans.map((p) => p.label.trim() || p.disk.name)} current={current} results={results.length} />
        <List label="Disks to import">
          {plans.map((p, i) => (
            <Row
              key={i}
              className={i > current ? "imp-waiting" : i < current ? "imp-done" : undefined}
              icon={i < current ? <Check size={16} /> : <HardDrive size={16} />}
              title={p.label.trim() || p.disk.name}
              meta={i === current && <LoaderCircle className="ui-spin" size={16} aria-hidden />}
            />
          ))}
        </List>
      </div>
    );
  }
  const { plans, results } = step;
  const done = results.map((r, i) => ({ r, p: plans[i] })).filter((x) => "driveId" in x.r);
  return (
    <div className="imp-results" data-testid="import-results">
      <div className="imp-outcome">
        <Badge tone={done.length === 0 ? "neutral" : "success"}>
          {done.length === 0 ? "Nothing imported" : `${countOf(done.length, "drive")} imported`}
        </Badge>
        {done.length > 0 && (
          <span className="imp-file-detail">
            {" "}
            {[
              countOf(
                done.reduce((n, x) => n + x.p.disk.fileCount, 0),
                "file",
              ),
              sizeText(done.reduce((n, x) => n + x.p.disk.totalBytes, 0)),
            ].join(" · ")}
          </span>
        )}
      </div>
      <List label="Imported disks">
        {results.map((r, i) => {
          const p = plans[i];
          const ok = "driveId" in r;
          const open = () => ok && navigate(["drive", (r as { driveId: string }).driveId]);
          return (
            <Row
              key={i}
              className={ok ? "imp-done" : "imp-failed"}
              data-testid="import-result"
              tabIndex={ok ? 0 : -1}
              onClick={open}
              onKeyDown={(e) => e.key === "Enter" && open()}
              icon={ok ? <Check size={16} /> : <HardDrive size={16} />}
              title={<>{r.label.trim() || p.disk.name} </>}
              subtitle={
                ok ? (
                  [countOf(p.disk.fileCount, "file"), sizeText(p.disk.totalBytes)].join(" · ")
                ) : (
                  <span className="imp-warn">{(r as { error: string }).error || "Not imported"}</span>
                )
              }
            />
          );
        })}
      </List>
      <DoneFooter again={{ label: "Import another catalog", onClick: () => setStep({ at: "pick" }) }} />
    </div>
  );
}
