// The NeoFinder tab: the user's NeoFinder library (or the catalogues chosen), one plan per
// catalogue, imported one at a time as drives with scans and, when asked, their thumbnails.
import { useEffect, useRef, useState } from "react";
import { Check, Folder, HardDrive } from "lucide-react";
import { Badge, Button, Checkbox, List, Row, TextInput } from "../../shared/ui";
import { invoke, errorText, listen } from "../../shared/shell";
import { detectDrives, type DetectedDrive } from "../../shared/drives";
import { fetchDriveRecords, type DriveRecord } from "../../shared/drives/records";
import { linkSuggested, useImportSuggestions } from "../../shared/imports/useImportSuggestions";
import { navigate } from "../frame/router";
import { contextDrives, countOf, importContext, sizeText, type ImportResult } from "./commit";
import {
  CloseButton,
  DoneFooter,
  ErrorLine,
  FileLine,
  ImportProgress,
  LinkButton,
  PickStep,
  StepFooter,
  useRefreshAfterImport,
  useWindowDrops,
} from "./parts";
import { catalogLabel, commitNfPlan, fetchPriors, labelKind, planSummaries, type NfPlan, type NfSummary } from "./neofinder";

type Step =
  | { at: "finding" }
  | { at: "reading" }
  | { at: "pick"; error?: string }
  | { at: "preview"; source: string; plans: NfPlan[]; labels: Set<string> }
  | { at: "importing"; plans: NfPlan[]; results: ImportResult[]; current: number }
  | { at: "results"; plans: NfPlan[]; results: ImportResult[] };

/** A path shown with the home folder as "~". */
export function homeShown(path: string, home: string | null): string {
  if (home && (path === home || path.startsWith(home.replace(/\/+$/, "") + "/"))) return "~" + path.slice(home.replace(/\/+$/, "").length);
  return path;
}

const dateText = (iso: string | null) =>
  iso && !Number.isNaN(Date.parse(iso))
    ? new Date(iso).toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" })
    : null;

export function NeoFinderTab({ file }: { file: string | null }) {
  const [step, setStep] = useState<Step>({ at: "finding" });
  const [thumbs, setThumbs] = useState(true);
  const [disks, setDisks] = useState<DetectedDrive[] | null>(null);
  const [records, setRecords] = useState<DriveRecord[] | null>(null);
  const [linked, setLinked] = useState<Set<string>>(new Set());
  const [linkError, setLinkError] = useState<string | null>(null);
  const [home, setHome] = useState<string | null>(null);
  const refresh = useRefreshAfterImport();
  const started = useRef(false);
  const suggestion = useImportSuggestions(disks, records);

  const reload = () => {
    void detectDrives().then(setDisks, () => {});
    void fetchDriveRecords().then(setRecords, () => {});
  };
  useEffect(() => {
    reload();
    void invoke<string>("plugin:path|resolve_directory", { directory: "home" }).then(setHome, () => {});
    const offs = [listen("drives://changed", reload), listen("agent://records-changed", reload)];
    return () => {
      for (const o of offs)
        void o.then(
          (off) => off(),
          () => {},
        );
    };
  }, []);

  const plan = async (source: string, summaries: NfSummary[]) => {
    if (summaries.length === 0) {
      setStep({ at: "pick", error: "No NeoFinder catalogs there." });
      return;
    }
    try {
      const ctx = await importContext();
      const drives = await contextDrives(ctx);
      const uuids = [...new Set(summaries.map((s) => s.catalogUuid).filter((u): u is string => !!u))];
      const priors = await fetchPriors(uuids, drives);
      const labels = drives.map((d) => d.label ?? "");
      setStep({
        at: "preview",
        source,
        plans: planSummaries(summaries, labels, priors),
        labels: new Set(labels.map((l) => l.trim().toLowerCase())),
      });
    } catch (e) {
      setStep({ at: "pick", error: errorText(e) });
    }
  };
  const readPaths = async (paths: string[]) => {
    setStep({ at: "reading" });
    let summaries: NfSummary[];
    try {
      summaries = await invoke<NfSummary[]>("neofinder_summaries", { paths });
    } catch (e) {
      setStep({ at: "pick", error: `Those files could not be read as NeoFinder catalogs (${errorText(e)}).` });
      return;
    }
    await plan(paths.length === 1 ? paths[0] : countOf(paths.length, "item"), summaries);
  };
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    if (file) {
      void readPaths([file]);
      return;
    }
    void invoke<{ folder: string | null; catalogs: NfSummary[] }>("neofinder_library").then(
      async (lib) => {
        if (!lib.folder || lib.catalogs.length === 0) return setStep({ at: "pick" });
        setStep({ at: "reading" });
        await plan(lib.folder, lib.catalogs);
      },
      (e) => setStep({ at: "pick", error: errorText(e) }),
    );
  }, [file]);

  const chooseFolder = async () => {
    const dir = await invoke<string | null>("plugin:dialog|open", { options: { directory: true, multiple: false } }).catch(() => null);
    if (dir) await readPaths([dir]);
  };
  const chooseFiles = async () => {
    const chosen = await invoke<string | string[] | null>("plugin:dialog|open", {
      options: { multiple: true, filters: [{ name: "NeoFinder catalog", extensions: ["neofinder7"] }] },
    }).catch(() => null);
    const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
    if (paths.length) await readPaths(paths);
  };

  // Dropped files or folders are read in pick and preview.
  const over = useWindowDrops(step.at === "pick" || step.at === "preview", (paths) => void readPaths(paths));

  const linkControl = (driveId: string | null) => {
    if (!driveId) return null;
    if (linked.has(driveId))
      return (
        <Badge tone="success">
          <span className="imp-linked">Linked</span>
        </Badge>
      );
    const rec = records?.find((r) => r.id === driveId);
    const disk = rec && (disks ?? []).find((d) => suggestion(d)?.id === driveId);
    if (!rec || !disk) return null;
    return (
      <LinkButton
        onClick={(e) => {
          e.stopPropagation();
          setLinkError(null);
          linkSuggested(rec, disk).then(
            () => setLinked(new Set([...linked, driveId])),
            (err) => setLinkError(errorText(err)),
          );
        }}
      >
        Link to connected drive
      </LinkButton>
    );
  };
  const errorLine = (text: string | null | undefined) => <ErrorLine text={text} report />;
  const close = <CloseButton />;
  const head = (
    <div className="imp-head">
      <div className="imp-overline">Migrate</div>
      <h2 className="imp-title">Import from NeoFinder</h2>
    </div>
  );

  if (step.at === "finding" || step.at === "reading")
    return (
      <div className="imp-reading">
        {head}
        <p className="imp-status">{step.at === "finding" ? "Looking for NeoFinder…" : "Reading the catalogs…"}</p>
        <StepFooter>{close}</StepFooter>
      </div>
    );
  if (step.at === "pick") {
    return (
      <PickStep
        glyph="NF"
        label="Drop a NeoFinder library or catalogs"
        over={over}
        onPick={() => void chooseFolder()}
        head={head}
        error={errorLine(step.error)}
      >
        {close}
        <Button onClick={() => void chooseFiles()}>Choose files</Button>
        <Button variant="primary" onClick={() => void chooseFolder()}>
          Choose folder
        </Button>
      </PickStep>
    );
  }
  if (step.at === "preview") {
    const { plans } = step;
    const pickable = plans.filter((p) => p.kind !== "refused");
    const chosen = plans.filter((p) => p.selected);
    const all = pickable.every((p) => p.selected);
    const thumbCount = chosen.reduce((n, p) => n + p.summary.thumbCount, 0);
    const set = (i: number, change: Partial<NfPlan>) =>
      setStep({ ...step, plans: plans.map((p, j) => (j === i ? { ...p, ...change } : p)) });
    const run = async () => {
      const ctx = await importContext().catch(() => null);
      const results: ImportResult[] = [];
      for (let i = 0; i < chosen.length; i++) {
        setStep({ at: "importing", plans: chosen, results: [...results], current: i });
        results.push(ctx ? await commitNfPlan(chosen[i], ctx, thumbs) : { label: chosen[i].label, error: "Sign in to import drives." });
      }
      setStep({ at: "importing", plans: chosen, results: [...results], current: chosen.length });
      refresh();
      setStep({ at: "results", plans: chosen, results });
      reload();
    };
    return (
      <div className="imp-preview" data-testid="import-preview">
        {head}
        <FileLine
          glyph="NF"
          name={homeShown(step.source, home)}
          detail={`${countOf(plans.length, "catalog")} · ${countOf(
            plans.reduce((n, p) => n + p.summary.files, 0),
            "file",
          )}`}
          actions={
            <>
              <LinkButton onClick={() => void chooseFolder()}>Choose folder</LinkButton>
              <LinkButton onClick={() => void chooseFiles()}>Choose files</LinkButton>
            </>
          }
        />
        <div className="imp-count">
          <span>
            {chosen.length} of {plans.length} selected
          </span>{" "}
          <LinkButton onClick={() => setStep({ ...step, plans: plans.map((p) => (p.kind === "refused" ? p : { ...p, selected: !all })) })}>
            {all ? "Select none" : "Select all"}
          </LinkButton>
        </div>
        <List label="Catalogs" className="imp-plans">
          {plans.map((p, i) => {
            const s = p.summary;
            const updated = dateText(s.updatedAt);
            const base = `${s.folderCatalog ? "Folder" : "Drive"} · ${countOf(s.files, "file")}${updated ? ` · Updated ${updated}` : ""}`;
            const editable = p.kind === "new" || p.kind === "duplicate";
            const Icon = s.folderCatalog ? Folder : HardDrive;
            return (
              <Row
                key={i}
                className="imp-plan"
                data-testid="import-row"
                data-kind={p.kind}
                title={
                  <span className="imp-plan-title">
                    <input
                      type="checkbox"
                      className="ui-checkbox"
                      aria-label={"Import " + p.label}
                      disabled={p.kind === "refused"}
                      checked={p.selected}
                      onChange={(e) => set(i, { selected: e.target.checked })}
                    />
                    <Icon className="imp-plan-icon" size={16} aria-hidden />
                    {editable ? (
                      <TextInput
                        name="Name"
                        aria-label="Name"
                        spellCheck={false}
                        value={p.label}
                        onChange={(e) => set(i, { label: e.target.value, kind: labelKind(e.target.value, step.labels) })}
                      />
                    ) : (
                      <span className="imp-name">{p.label}</span>
                    )}
                  </span>
                }
                subtitle={
                  <span className="imp-meta">
                    {p.kind === "refused" ? (
                      <span className="imp-warn">{s.error || "Can't be imported"}</span>
                    ) : p.kind === "duplicate" ? (
                      <>
                        <span className="imp-warn">Already in Fennel Crag</span> · {base}
                      </>
                    ) : p.kind === "current" ? (
                      `Imported · ${base}`
                    ) : p.kind === "update" ? (
                      `New snapshot of ${p.label} · ${base}`
                    ) : (
                      base
                    )}
                  </span>
                }
                meta={p.kind !== "refused" && <span className="imp-size">{sizeText(s.totalBytes)}</span>}
                actions={linkControl(p.driveId)}
              />
            );
          })}
        </List>
        {thumbCount > 0 && (
          <Checkbox
            className="imp-thumbs"
            checked={thumbs}
            onChange={(e) => setThumbs(e.target.checked)}
            label={
              <>
                Bring thumbnails{" "}
                <span className="imp-file-detail">
                  {countOf(thumbCount, "still")} · {sizeText(chosen.reduce((n, p) => n + p.summary.thumbBytes, 0))}
                </span>
              </>
            }
          />
        )}
        {errorLine(linkError)}
        <StepFooter>
          {close}
          <Button variant="primary" disabled={chosen.length === 0} onClick={() => void run()}>
            Import {countOf(chosen.length, "catalog")}
          </Button>
        </StepFooter>
      </div>
    );
  }
  if (step.at === "importing") {
    const { plans, results, current } = step;
    return (
      <div className="imp-importing" data-testid="import-progress">
        {head}
        <ImportProgress labels={plans.map((p) => p.label.trim() || catalogLabel(p.summary))} current={current} results={results.length} />
      </div>
    );
  }
  const { plans, results } = step;
  const done = results.map((r, i) => ({ r, p: plans[i] })).filter((x) => "driveId" in x.r);
  return (
    <div className="imp-results" data-testid="import-results">
      {head}
      <div className="imp-outcome">
        <Badge tone={done.length === 0 ? "neutral" : "success"}>
          {done.length === 0 ? "Nothing imported" : `${countOf(done.length, "catalog")} imported`}
        </Badge>
        {done.length > 0 && (
          <span className="imp-file-detail">
            {" "}
            {countOf(
              done.reduce((n, x) => n + x.p.summary.files, 0),
              "file",
            )}{" "}
            · {sizeText(done.reduce((n, x) => n + x.p.summary.totalBytes, 0))}
          </span>
        )}
      </div>
      <List label="Imported catalogs">
        {results.map((r, i) => {
          const p = plans[i];
          const ok = "driveId" in r;
          const id = ok ? (r as { driveId: string }).driveId : null;
          const stills = ok ? ((r as { stills?: number }).stills ?? 0) : 0;
          const Icon = ok ? Check : p.summary.folderCatalog ? Folder : HardDrive;
          return (
            <Row
              key={i}
              className={ok ? "imp-done" : "imp-failed"}
              data-testid="import-result"
              tabIndex={ok ? 0 : -1}
              onClick={() => id && navigate(["drive", id])}
              onKeyDown={(e) => e.key === "Enter" && id && navigate(["drive", id])}
              icon={<Icon size={16} />}
              title={<>{r.label} </>}
              subtitle={
                ok ? (
                  <>
                    {countOf(p.summary.files, "file")} · {sizeText(p.summary.totalBytes)}
                    {stills > 0 ? ` · ${countOf(stills, "still")}` : ""}
                  </>
                ) : (
                  <span className="imp-warn">{(r as { error: string }).error || "Not imported"}</span>
                )
              }
              actions={linkControl(id)}
            />
          );
        })}
      </List>
      {errorLine(linkError)}
      <DoneFooter />
    </div>
  );
}
