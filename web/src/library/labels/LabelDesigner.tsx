// "DE Vevide", the label designer: pick drives, pick a format, design the label, then print it
// on a connected label printer or save it as a PDF. Every batch printed or saved is recorded.
import "./labels.css";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { currentSession } from "../../shared/hosted";
import {
  BROTHER_FORMATS,
  DEFAULT_FIELDS,
  DYMO_FORMATS,
  PDF_FORMATS,
  TEMPLATE_STYLES,
  TEXT_SCALES,
  alignmentTestPdf,
  base64ToBytes,
  capacityText,
  companyPrinted,
  contentSummary,
  deleteLabelJob,
  deviceChipsFor,
  logoTexts,
  offeredChips,
  pdfSection,
  stepZoom,
  whatWillPrint,
  styleSummary,
  type DeviceChip,
  directPrintChoice,
  displayEdges,
  displaySize,
  fetchLabelDrives,
  fetchLabelJobs,
  fetchLabelProfile,
  fetchLabelTemplates,
  fetchLogoForPrint,
  fetchTeamLogoUrl,
  restoreFromJob,
  fieldsPrinted,
  formatById,
  formatForRoll,
  insertLabelJob,
  insertLabelTemplate,
  isBrotherFormat,
  isPrintBusy,
  jobRow,
  labelsPdfName,
  LabelSvg,
  loadedRoll,
  makeDriveObjs,
  printerStatusLine,
  printLabels,
  probeLabelPrinter,
  readDymoState,
  readyLine,
  renderLabelImage,
  repeatCopies,
  rollMismatch,
  sheetPdf,
  shouldSkipFormatStep,
  templateDesign,
  templateRow,
  thermalPage,
  thermalPdf,
  type ContactState,
  type DymoState,
  type FieldsConfig,
  type LabelDriveRecord,
  type LabelFormat,
  type LabelPrinterProbe,
  type LabelField,
  type TextScaleId,
} from "../../shared/labels";
import type { ViewProps } from "../frame/views";
import { readLogoFile, revealFile, saveBytesWithDialog } from "../../shared/labels/save";
import { labelsScannerMenu } from "./slots";
import { useActiveContext } from "../../shared/custody/activeContext";
import { contextLabel, contextTeamId } from "../../shared/custody/teams";

const STEPS = ["Select drives", "Choose format", "Design label", "Generate"];
const PX = 3.7795275591;
const EMPTY_CONTACT: ContactState = { name: "", email: "", phone: "", address1: "", address2: "", city: "", state: "", zip: "" };
const LOGO_FAILED_PDF = "Couldn't load your logo for these labels. Check your connection and try again.";
type Tab = "DYMO" | "Brother" | "PDF Sheets";

const tabOf = (f: LabelFormat | undefined): Tab =>
  !f ? "DYMO" : f.track === "pdf" ? "PDF Sheets" : isBrotherFormat(f) ? "Brother" : "DYMO";
const plural = (n: number, w: string) => `${n} ${w}${n === 1 ? "" : "s"}`;

export function LabelDesigner({ route }: ViewProps) {
  const { teams, context } = useActiveContext();
  const teamId = contextTeamId(context);
  const teamName = teamId ? contextLabel(context, teams) : null;
  const [user, setUser] = useState<{ id: string; email: string } | null>(null);
  const [drives, setDrives] = useState<LabelDriveRecord[] | null>(null);
  const [jobs, setJobs] = useState<Record<string, unknown>[]>([]);
  const [templates, setTemplates] = useState<Record<string, unknown>[]>([]);
  const [accountCompany, setAccountCompany] = useState("");
  const [step, setStep] = useState(1);
  const [selection, setSelection] = useState<Set<string>>(new Set());
  const [formatId, setFormatId] = useState<string | null>(null);
  const [probe, setProbe] = useState<LabelPrinterProbe | null>(null);
  const [dymo, setDymo] = useState<DymoState | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [pinned, setPinned] = useState(false);
  const [fields, setFields] = useState<FieldsConfig>({ ...DEFAULT_FIELDS });
  const [copies, setCopies] = useState(1);
  // The design step's two sections: at most one open, "Style" first.
  const [section, setSection] = useState<"style" | "content" | null>("style");
  const toggleSection = (which: "style" | "content") => (e: { preventDefault: () => void }) => {
    e.preventDefault();
    setSection((cur) => (cur === which ? null : which));
  };
  const [style, setStyle] = useState<"command-strip" | "portrait">("command-strip");
  const [logo, setLogo] = useState<string | null>(null);
  const [accountLogo, setAccountLogo] = useState<string | null>(null);
  const [logoScale, setLogoScale] = useState(1);
  const [textScale, setTextScale] = useState<TextScaleId>("compact");
  const [contact, setContact] = useState<ContactState>(EMPTY_CONTACT);
  const [customText, setCustomText] = useState("");
  const [showCompany, setShowCompany] = useState(true);
  const [customCompany, setCustomCompany] = useState("");
  const [showProject, setShowProject] = useState(true);
  const [customProject, setCustomProject] = useState("");
  const [calib, setCalib] = useState({ x: 0, y: 0 });
  const [search, setSearch] = useState("");
  const [tab, setTab] = useState<Tab>("DYMO");
  const [busy, setBusy] = useState<"print" | "pdf" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<{ printed?: number; path?: string } | null>(null);
  const [logoError, setLogoError] = useState<string | null>(null);
  const [templateName, setTemplateName] = useState<string | null>(null);
  const [previewIndex, setPreviewIndex] = useState(0);
  const [device, setDevice] = useState<DeviceChip | null>(null);
  const [zoom, setZoom] = useState(1);
  const [pan, setPan] = useState({ x: 0, y: 0 });
  const drag = useRef<{ x: number; y: number; px: number; py: number } | null>(null);
  const [customNames, setCustomNames] = useState<Record<string, string>>({});
  const [customBrands, setCustomBrands] = useState<Record<string, string>>({});
  const [editing, setEditing] = useState<Editing | null>(null);
  const stage = useRef<HTMLDivElement | null>(null);
  const restored = useRef(false);
  const presetDone = useRef<string | null>(null);
  const stepTwoDeadline = useRef(0);

  const format = formatById(formatId);

  // Loading: the signed-in user, then drives, jobs, templates and profile together, again for
  // every change of the active context (personal or a team).
  const seenContext = useRef<string | null>(null);
  useEffect(() => {
    let live = true;
    (async () => {
      const s = await currentSession();
      if (!s || !live) return;
      const u = { id: s.user.id, email: s.user.email ?? "" };
      setUser(u);
      const ctx = teamId ? { teamId } : ("personal" as const);
      const [d, j, t, p, tl] = await Promise.allSettled([
        fetchLabelDrives(u.id, ctx),
        fetchLabelJobs(u.id, ctx),
        fetchLabelTemplates(u.id, ctx),
        fetchLabelProfile(u.id),
        teamId ? fetchTeamLogoUrl(teamId) : Promise.resolve(null),
      ]);
      if (!live) return;
      if (d.status === "fulfilled") setDrives(d.value);
      if (j.status === "fulfilled") setJobs(j.value);
      if (t.status === "fulfilled") setTemplates(t.value);
      const contextChanged = seenContext.current !== null && seenContext.current !== context;
      seenContext.current = context;
      if (p.status === "fulfilled") {
        const pr = p.value;
        setAccountCompany(teamId ? (teamName ?? "").trim() : (pr.company ?? "").trim());
        const al = teamId ? (tl.status === "fulfilled" ? tl.value : null) : (pr.logo_url ?? "").trim() || null;
        setAccountLogo(al);
        if (!restored.current) setLogo((cur) => cur ?? al);
      }
      if (p.status === "fulfilled" && !restored.current && !contextChanged) {
        const pr = p.value;
        setContact({
          name: pr.full_name ?? "",
          email: u.email,
          phone: pr.phone ?? "",
          address1: pr.address_line1 ?? "",
          address2: pr.address_line2 ?? "",
          city: pr.city ?? "",
          state: pr.state ?? "",
          zip: pr.zip ?? "",
        });
        setFields({ ...DEFAULT_FIELDS });
      }
    })().catch(() => {});
    return () => {
      live = false;
    };
  }, [context, teamId, teamName]);

  // Preset drive from the route.
  useEffect(() => {
    const id = route.driveId;
    if (!id || !drives || presetDone.current === id) return;
    if (!drives.some((d) => d.id === id)) return;
    presetDone.current = id;
    setSelection(new Set([id]));
    setStep(2);
  }, [route.driveId, drives]);

  // Printer readings every 4 s while on steps 2 and 4.
  useEffect(() => {
    if (step !== 2 && step !== 4) return;
    let running = false;
    let live = true;
    const round = async () => {
      if (running || isPrintBusy(Date.now()) || document.visibilityState === "hidden") return;
      running = true;
      try {
        const [p, d] = await Promise.all([probeLabelPrinter(), readDymoState()]);
        if (!live) return;
        setProbe((old) => (JSON.stringify(old) === JSON.stringify(p) ? old : p));
        setDymo((old) => (JSON.stringify(old) === JSON.stringify(d) ? old : d));
      } finally {
        running = false;
      }
    };
    void round();
    const t = setInterval(round, 4000);
    return () => {
      live = false;
      clearInterval(t);
    };
  }, [step]);

  const roll = useMemo(() => loadedRoll(probe), [probe]);

  // A new format or style shows the preview whole again.
  useEffect(() => {
    setZoom(1);
    setPan({ x: 0, y: 0 });
  }, [formatId, style]);

  // Automatic format choice and the move past step 2.
  useEffect(() => {
    const pick = formatForRoll(roll, formatId);
    if (pick.formatId) {
      setFormatId(pick.formatId);
      setNote(pick.reason);
      setTab("Brother");
    }
  }, [roll, formatId]);
  useEffect(() => {
    if (step !== 2) return;
    stepTwoDeadline.current = Date.now() + 6000;
    setTab(tabOf(formatById(formatId)));
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the tab follows the format only on entering step 2
  }, [step]);
  useEffect(() => {
    if (step === 2 && Date.now() < stepTwoDeadline.current && shouldSkipFormatStep({ pinned, media: roll, formatId })) setStep(3);
  }, [step, pinned, roll, formatId]);

  const design = { contact, customText, customNames, customBrands, showCompany, customCompany, showProject, customProject };
  const snapshots = useMemo(
    () => makeDriveObjs(drives ?? [], selection, design),
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the design's fields are listed one by one in place of the object rebuilt each render
    [drives, selection, contact, customText, customNames, customBrands, showCompany, customCompany, showProject, customProject],
  );
  const company = companyPrinted({ showCompany, customCompany }, accountCompany);
  const printFields = fieldsPrinted(fields, { showCompany, showProject });
  const labelCount = snapshots.length * copies;
  const choice = directPrintChoice(format, probe, roll, dymo);
  const opts = {
    fields: printFields,
    companyName: company,
    templateStyle: style,
    logoUrl: logo,
    logoScale,
    textScale: TEXT_SCALES[textScale],
  };

  const record = useCallback(
    async (count: number) => {
      if (!user || !format) return;
      try {
        const row = await insertLabelJob(
          jobRow({
            ownerId: user.id,
            teamId,
            format,
            snapshots,
            copies,
            fields: printFields,
            labelCount: count,
            style,
            company,
            logo,
            logoScale,
            textScale,
            calib,
          }),
        );
        setJobs((j) => [row, ...j]);
      } catch {
        // a failed record leaves the history as it was
      }
    },
    [user, teamId, format, snapshots, copies, printFields, style, company, logo, logoScale, textScale, calib],
  );

  const print = async () => {
    if (!format) return;
    setBusy("print");
    setError(null);
    try {
      const r = await printLabels({
        drives: snapshots,
        format,
        copies,
        opts,
        probe,
        dymoPrinter: choice.kind === "dymo" ? (choice.printer ?? null) : null,
      });
      if (r.error) setError(r.error);
      if (r.printed > 0) {
        setDone({ printed: r.printed });
        await record(r.printed);
      }
    } finally {
      setBusy(null);
    }
  };

  const savePdf = async () => {
    if (!format) return;
    setBusy("pdf");
    setError(null);
    try {
      const got = await fetchLogoForPrint(logo);
      if (got.omitted) throw new Error(LOGO_FAILED_PDF);
      const labels = repeatCopies(snapshots, copies);
      const pngs: Uint8Array[] = [];
      let failed = 0;
      const page = thermalPage(format);
      for (const d of labels) {
        try {
          const img =
            format.track === "pdf"
              ? await renderLabelImage(d, format, { ...opts, logoUrl: got.url, dpi: 300 })
              : await renderLabelImage(d, format, { ...opts, logoUrl: got.url, dpi: 600, mono: true, rotate90: page.turned });
          pngs.push(base64ToBytes(img.base64));
        } catch {
          failed++;
        }
      }
      if (failed) throw new Error(`${failed} of ${labels.length} labels failed to render. Please try again.`);
      const bytes = format.track === "pdf" ? await sheetPdf(format, pngs, calib) : await thermalPdf(format, pngs);
      const path = await saveBytesWithDialog(bytes, labelsPdfName(new Date()));
      if (path) {
        setDone({ path });
        await record(labelCount);
      }
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(null);
    }
  };

  if (!drives)
    return (
      <section className="lib-view" data-testid="view-labels">
        <p>Loading DE Vevide…</p>
      </section>
    );

  const q = search.trim().toLowerCase();
  const shown = drives.filter(
    (d) => !q || [d.label, d.drive_crag_id, d.brand, d.project_name, d.owner_name].some((v) => (v ?? "").toLowerCase().includes(q)),
  );
  const allShown = shown.length > 0 && shown.every((d) => selection.has(d.id));
  const tabFormats = tab === "PDF Sheets" ? PDF_FORMATS : tab === "Brother" ? BROTHER_FORMATS : DYMO_FORMATS;
  const status = printerStatusLine({ probe, roll, dymo, format: step === 2 ? null : (format ?? null), installHint: step === 4, note });
  const previewDrive = snapshots[Math.min(previewIndex, Math.max(0, snapshots.length - 1))];
  const ScannerMenu = labelsScannerMenu();

  return (
    <section className="lib-view labels-view" data-testid="view-labels">
      <div className="labels-context">{teamName ?? "Personal"}</div>
      <h1 className="lib-view-title">DE Vevide</h1>
      {ScannerMenu && <ScannerMenu pill />}
      <nav className="labels-steps" aria-label="Steps">
        {STEPS.map((name, i) =>
          i + 1 < step ? (
            <button
              key={name}
              type="button"
              onClick={() => {
                if (i + 1 === 2) setPinned(true);
                setStep(i + 1);
              }}
            >
              {name}
            </button>
          ) : (
            <span key={name} aria-current={i + 1 === step ? "step" : undefined}>
              {name}
            </span>
          ),
        )}
      </nav>

      {step === 1 && (
        <div className="labels-step">
          {jobs.length > 0 && (
            <details>
              <summary>Print history ({jobs.length})</summary>
              <ul>
                {jobs.map((j) => {
                  const snaps = (j.drive_snapshots as { label: string | null; drive_crag_id: string | null }[] | null) ?? [];
                  const first = snaps[0] ? snaps[0].label || snaps[0].drive_crag_id || "" : "";
                  const date = new Date(String(j.created_at ?? "")).toLocaleDateString("en-US", { month: "short", day: "numeric" });
                  return (
                    <li key={String(j.id)}>
                      <button type="button" className="labels-job" title="Print this batch again" onClick={() => reprint(j)}>
                        {formatById(String(j.format_id))?.name ?? String(j.format_id)} · {String(j.label_count)} labels · {first}
                        {snaps.length > 1 ? ` +${snaps.length - 1}` : ""} · {date}
                      </button>
                      <button
                        type="button"
                        title="Delete"
                        aria-label="Delete"
                        onClick={() =>
                          void deleteLabelJob(String(j.id)).then(
                            () => setJobs((all) => all.filter((x) => x.id !== j.id)),
                            () => {},
                          )
                        }
                      >
                        ×
                      </button>
                    </li>
                  );
                })}
              </ul>
            </details>
          )}
          <input placeholder="Search drives, projects…" value={search} onChange={(e) => setSearch(e.target.value)} />
          <button
            type="button"
            onClick={() =>
              setSelection((s) => {
                const n = new Set(s);
                for (const d of shown) {
                  if (allShown) n.delete(d.id);
                  else n.add(d.id);
                }
                return n;
              })
            }
          >
            {allShown ? "Clear" : "All"}
          </button>
          {shown.length === 0 ? (
            <p>{q ? "No drives match" : "No drives yet"}</p>
          ) : (
            <ul className="labels-drives">
              {shown.map((d) => (
                <li key={d.id}>
                  <label>
                    <input
                      type="checkbox"
                      checked={selection.has(d.id)}
                      onChange={() =>
                        setSelection((s) => {
                          const n = new Set(s);
                          if (n.has(d.id)) n.delete(d.id);
                          else n.add(d.id);
                          return n;
                        })
                      }
                    />
                    {d.label || "Unlabeled Drive"} {capacityText(d.capacity_gb)} {d.project_name ?? ""}{" "}
                    {[d.brand, d.model].filter(Boolean).join(" ")}
                  </label>
                </li>
              ))}
            </ul>
          )}
          <footer>
            <span>{selection.size ? `${selection.size} selected` : "No drives selected"}</span>
            <button type="button" disabled={!selection.size} onClick={() => setStep(2)}>
              Choose Format
            </button>
          </footer>
        </div>
      )}

      {step === 2 && (
        <div className="labels-step">
          {status && <StatusBox line={status} />}
          <h2>What are you labeling?</h2>
          <div className="labels-devices">
            <button type="button" aria-pressed={device === null} onClick={() => setDevice(null)}>
              All formats
            </button>
            {offeredChips(tabFormats).map((c) => (
              <button key={c} type="button" aria-pressed={device === c} onClick={() => setDevice(c)}>
                {c}
              </button>
            ))}
          </div>
          <h2>Print Method</h2>
          <div role="tablist">
            {(["DYMO", "Brother", "PDF Sheets"] as Tab[]).map((t) => (
              <button
                key={t}
                role="tab"
                type="button"
                aria-selected={tab === t}
                onClick={() => {
                  if (t !== tab) {
                    setTab(t);
                    setFormatId(null);
                  }
                }}
              >
                {t}
              </button>
            ))}
          </div>
          <h2>Format</h2>
          <div className="labels-formats">
            {tabFormats.map((f) => {
              const fits = deviceChipsFor(f);
              return (
                <button
                  key={f.id}
                  type="button"
                  className={`labels-format${device && !fits.includes(device) ? " dimmed" : ""}`}
                  aria-pressed={f.id === formatId}
                  onClick={() => {
                    setFormatId(f.id);
                    if (f.compact && style === "portrait") setStyle("command-strip");
                    setStep(3);
                  }}
                >
                  <strong>{f.name}</strong> <span>{f.printer ?? ""}</span>{" "}
                  <span>{f.durability === "Thermal paper" ? "Thermal" : f.durability}</span>
                  <span>{displaySize(f)}</span> <span>{f.description}</span> <span>{fits.join(" · ")}</span>
                  {device && fits.includes(device) && <em>✦ Best match</em>}
                </button>
              );
            })}
          </div>
          {tab !== "PDF Sheets" && (
            <p>
              Thermal paper fades in heat or sunlight. For drives that travel or live in hot environments, choose a Durable (poly) or
              clear-film label, laminate after printing, or use a laser-printed PDF sheet.
            </p>
          )}
          <footer>
            <button type="button" disabled={!format} onClick={() => setStep(3)}>
              Design Label
            </button>
          </footer>
        </div>
      )}

      {step === 3 && format && (
        <div className="labels-step">
          <h2>
            {format.name} · {displaySize(format)}
          </h2>
          <details open={section === "style"} data-section="style">
            <summary onClick={toggleSection("style")}>
              Style <small>{styleSummary(TEMPLATE_STYLES.find((t) => t.id === style)?.name ?? style, logo)}</small>
            </summary>
            <fieldset>
              <legend>Design Style</legend>
              {TEMPLATE_STYLES.filter((s) => !format.compact || s.id === "command-strip").map((s) => (
                <label key={s.id}>
                  <input type="radio" checked={style === s.id} onChange={() => setStyle(s.id)} /> {s.name} <small>{s.description}</small>
                </label>
              ))}
            </fieldset>
            <fieldset>
              <legend>Logo</legend>
              {logoError && <p role="alert">{logoError}</p>}
              <input
                type="file"
                accept="image/*"
                aria-label="Add a logo"
                onChange={async (e) => {
                  const file = e.target.files?.[0];
                  e.target.value = "";
                  if (!file) return;
                  try {
                    setLogo(await readLogoFile(file));
                    setLogoError(null);
                  } catch (err) {
                    setLogoError(err instanceof Error ? err.message : String(err));
                  }
                }}
              />
              <p>
                <strong>{logoTexts(logo, accountLogo).title}</strong> <small>{logoTexts(logo, accountLogo).detail}</small>
              </p>
              {logoTexts(logo, accountLogo).useAccount && (
                <a
                  href="#"
                  onClick={(e) => {
                    e.preventDefault();
                    setLogo(accountLogo);
                    setLogoScale(1);
                  }}
                >
                  Use my company logo
                </a>
              )}
              {logoTexts(logo, accountLogo).reset && (
                <button
                  type="button"
                  title="Go back to your company logo"
                  onClick={() => {
                    setLogo(accountLogo);
                    setLogoScale(1);
                  }}
                >
                  Reset
                </button>
              )}
              {logo && (
                <button
                  type="button"
                  title={logoTexts(logo, accountLogo).removeTitle}
                  onClick={() => {
                    setLogo(null);
                    setLogoScale(1);
                  }}
                >
                  Remove
                </button>
              )}
              <span>
                Size{" "}
                <button type="button" onClick={() => setLogoScale((v) => Math.max(0.5, v - 0.25))}>
                  −
                </button>
                {logoScale}
                <button type="button" onClick={() => setLogoScale((v) => Math.min(2, v + 0.25))}>
                  +
                </button>
              </span>
            </fieldset>
          </details>
          <details open={section === "content"} data-section="content">
            <summary onClick={toggleSection("content")}>
              Label content <small>{contentSummary(fields, { showCompany, showProject }, !!format.compact)}</small>
            </summary>
            <fieldset>
              <legend>Label content</legend>
              <label>
                <input type="checkbox" checked={showCompany} onChange={(e) => setShowCompany(e.target.checked)} /> Company
              </label>
              <input
                aria-label="Custom company"
                placeholder={accountCompany}
                value={customCompany}
                onChange={(e) => setCustomCompany(e.target.value)}
              />
              <label>
                <input type="checkbox" checked={showProject} onChange={(e) => setShowProject(e.target.checked)} /> Project
              </label>
              <input
                aria-label="Custom project"
                placeholder="e.g. Shoot 03"
                value={customProject}
                onChange={(e) => setCustomProject(e.target.value)}
              />
              <label title={format.compact ? "Not shown on this small label" : undefined}>
                <input
                  type="checkbox"
                  disabled={format.compact}
                  checked={!format.compact && fields.capacity}
                  onChange={(e) => setFields({ ...fields, capacity: e.target.checked })}
                />{" "}
                Capacity
              </label>
              <label title={format.compact ? "Not shown on this small label" : undefined}>
                <input
                  type="checkbox"
                  disabled={format.compact}
                  checked={!format.compact && fields.brandModel}
                  onChange={(e) => setFields({ ...fields, brandModel: e.target.checked })}
                />{" "}
                Brand &amp; model
              </label>
              {!format.compact &&
                (["compact", "standard", "large"] as TextScaleId[]).map((id, i) => (
                  <button
                    key={id}
                    type="button"
                    aria-pressed={textScale === id}
                    title={`${id[0].toUpperCase()}${id.slice(1)} text size`}
                    onClick={() => setTextScale(id)}
                  >
                    {"SML"[i]}
                  </button>
                ))}
              {(
                [
                  ["ownerName", "name", "Contact if found", "Full name"],
                  ["ownerPhone", "phone", "Phone", "Phone"],
                  ["ownerEmail", "email", "Email", "Email address"],
                  ["ownerAddress", "address1", "Address", "Street, city, ZIP"],
                ] as const
              ).map(([flag, key, label, ph]) => (
                <span key={flag}>
                  <label>
                    <input type="checkbox" checked={fields[flag]} onChange={(e) => setFields({ ...fields, [flag]: e.target.checked })} />{" "}
                    {label}
                  </label>
                  <input
                    placeholder={ph}
                    value={contact[key]}
                    onChange={(e) => {
                      setContact({ ...contact, [key]: e.target.value });
                      if (e.target.value.trim()) setFields((f) => ({ ...f, [flag]: true }));
                    }}
                  />
                </span>
              ))}
              <textarea
                rows={2}
                placeholder="Any additional note or text to print on every label…"
                value={customText}
                onChange={(e) => setCustomText(e.target.value)}
              />
            </fieldset>
          </details>
          <div>
            Copies per drive{" "}
            <button type="button" onClick={() => setCopies((c) => Math.max(1, c - 1))}>
              −
            </button>
            {copies}
            <button type="button" onClick={() => setCopies((c) => Math.min(10, c + 1))}>
              +
            </button>{" "}
            = {labelCount} labels
          </div>
          {templates.length > 0 && (
            <details>
              <summary>Saved Templates</summary>
              {templates.map((t) => (
                <button
                  key={String(t.id)}
                  type="button"
                  onClick={() => {
                    const d = templateDesign(t, accountLogo);
                    setFormatId(d.formatId);
                    setFields(d.fields);
                    setCopies(d.copies);
                    setCalib(d.calib);
                    setStyle(d.style);
                    setLogo(d.logo);
                    setLogoScale(d.logoScale);
                    setTextScale(d.textScale);
                  }}
                >
                  {String(t.name)} · {formatById(String(t.format_id))?.name ?? String(t.format_id)}
                </button>
              ))}
            </details>
          )}
          {templateName === null ? (
            <button type="button" onClick={() => setTemplateName("")}>
              Save
            </button>
          ) : (
            <span>
              <input
                aria-label="Template name"
                value={templateName}
                onChange={(e) => setTemplateName(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") void saveTemplate();
                }}
              />
              <button type="button" disabled={!templateName.trim()} onClick={() => void saveTemplate()}>
                Save
              </button>
              <button type="button" onClick={() => setTemplateName(null)}>
                Cancel
              </button>
            </span>
          )}
          <div className="labels-preview">
            <span className="labels-zoom">
              <button
                type="button"
                title="Zoom out"
                disabled={zoom === 1}
                onClick={() => {
                  const z = stepZoom(zoom, -1);
                  setZoom(z);
                  if (z === 1) setPan({ x: 0, y: 0 });
                }}
              >
                −
              </button>
              <button
                type="button"
                onClick={() => {
                  setZoom(1);
                  setPan({ x: 0, y: 0 });
                }}
              >
                {zoom}×
              </button>
              <button type="button" title="Zoom in" disabled={zoom === 3} onClick={() => setZoom(stepZoom(zoom, 1))}>
                +
              </button>
            </span>
            {previewDrive ? (
              <div
                ref={stage}
                className="labels-preview-stage"
                data-testid="label-preview"
                style={{ position: "relative", overflow: "hidden", cursor: zoom > 1 ? "grab" : undefined }}
                onPointerDown={(e) => {
                  if (zoom > 1) {
                    drag.current = { x: e.clientX, y: e.clientY, px: pan.x, py: pan.y };
                    e.currentTarget.setPointerCapture?.(e.pointerId);
                  }
                }}
                onPointerMove={(e) => {
                  const d = drag.current;
                  if (d) setPan({ x: d.px + e.clientX - d.x, y: d.py + e.clientY - d.y });
                }}
                onPointerUp={() => {
                  drag.current = null;
                }}
              >
                <div style={{ transform: `translate(${pan.x}px, ${pan.y}px) scale(${zoom})`, transformOrigin: "center" }}>
                  <LabelSvg
                    drive={previewDrive}
                    format={format}
                    fields={printFields}
                    showSafeArea
                    companyName={company}
                    templateStyle={style}
                    logoUrl={logo}
                    logoScale={logoScale}
                    textScale={TEXT_SCALES[textScale]}
                    scale={previewScale(format, style)}
                    onFieldClick={(field, e) => {
                      const box = stage.current?.getBoundingClientRect();
                      const el = e.target as Element;
                      if (!box || !(el instanceof SVGElement)) return;
                      setEditing(editorFor(field, el, box, fieldValue(field, previewDrive)));
                    }}
                  />
                </div>
                {editing && (
                  <FieldEditor
                    editing={editing}
                    onClose={() => setEditing(null)}
                    onCommit={(value) => {
                      commitField(editing.field, value, previewDrive.id);
                      setEditing(null);
                    }}
                  />
                )}
              </div>
            ) : (
              <p>No drive selected</p>
            )}
            <span className="labels-chip">{style === "portrait" && !format.compact ? style : displaySize(format)}</span>
            <span className="labels-chip">{previewScale(format, style).toFixed(1)}× scale</span>
            {snapshots.length > 1 && (
              <span>
                <button type="button" onClick={() => setPreviewIndex((i) => Math.max(0, i - 1))}>
                  ‹
                </button>
                {Math.min(previewIndex, snapshots.length - 1) + 1} of {snapshots.length}
                <button type="button" onClick={() => setPreviewIndex((i) => Math.min(snapshots.length - 1, i + 1))}>
                  ›
                </button>
              </span>
            )}
          </div>
          <footer>
            <button type="button" onClick={() => setStep(4)}>
              Review &amp; Generate
            </button>
          </footer>
        </div>
      )}

      {step === 4 && format && (
        <div className="labels-step">
          <div className="labels-summary">
            <strong>{format.name}</strong> {displaySize(format)} · {format.durability} · {format.printMethod}
            {readyLine(choice, probe, roll) && <div>{readyLine(choice, probe, roll)}</div>}
            <div>{labelCount} labels</div>
          </div>
          {choice.kind === "none" && status && <StatusBox line={status} />}
          {choice.kind === "none" && isBrotherFormat(format) && rollMismatch(format, roll).message && (
            <div role="alert">
              <strong>The loaded roll doesn't match this format</strong> {rollMismatch(format, roll).message}
            </div>
          )}
          <section className="labels-pdf" data-testid="pdf-section">
            <h3>{pdfSection(format).title}</h3>
            <p>{pdfSection(format).text}</p>
          </section>
          {format.track === "pdf" && (
            <details>
              <summary>First time on this printer? Check the alignment →</summary>
              <p>
                Print the alignment test on plain paper, hold it over a label sheet, and nudge the offsets until the crosshairs sit on the
                label corners.
              </p>
              <button
                type="button"
                onClick={async () => {
                  const path = await saveBytesWithDialog(await alignmentTestPdf(format), `alignment-test-${format.id}.pdf`).catch((e) => {
                    setError(String(e));
                    return null;
                  });
                  if (path) setDone({ path });
                }}
              >
                Save alignment test
              </button>
              {(["x", "y"] as const).map((k) => (
                <label key={k}>
                  {k === "x" ? "Horizontal" : "Vertical"}
                  <input
                    type="range"
                    min={-3}
                    max={3}
                    step={0.5}
                    value={calib[k]}
                    onChange={(e) => setCalib({ ...calib, [k]: Number(e.target.value) })}
                  />
                  {calib[k] > 0 ? "+" : ""}
                  {calib[k]}mm
                </label>
              ))}
            </details>
          )}
          <h3 className="labels-what-head">
            What will print <small>{whatWillPrint(snapshots.length, copies)}</small>
          </h3>
          <div className="labels-what" data-testid="what-will-print">
            {snapshots.map((d) => (
              <div key={d.id}>
                <LabelSvg
                  drive={d}
                  format={format}
                  fields={printFields}
                  companyName={company}
                  templateStyle={style}
                  logoUrl={logo}
                  logoScale={logoScale}
                  textScale={TEXT_SCALES[textScale]}
                  showSafeArea
                  scale={Math.min(
                    5,
                    468 / ((Math.max(format.widthMm, format.heightMm) + 2 * Math.max(displayEdges(format).x, displayEdges(format).y)) * PX),
                  )}
                />
                {copies > 1 && (
                  <div>
                    {d.label} ×{copies}
                  </div>
                )}
              </div>
            ))}
          </div>
          {error && (
            <div role="alert">
              <strong>Something went wrong</strong> {error}
            </div>
          )}
          {done?.printed !== undefined && <p role="status">Printed {plural(done.printed, "label")}.</p>}
          {done?.path && (
            <p role="status">
              PDF saved {done.path}{" "}
              <button type="button" onClick={() => void revealFile(done.path!)}>
                Reveal in Finder
              </button>
            </p>
          )}
          <footer>
            <button type="button" onClick={() => setStep(3)}>
              Back
            </button>
            {choice.kind !== "none" ? (
              <>
                <button type="button" disabled={busy !== null} onClick={() => void print()}>
                  {busy === "print" ? "Printing…" : done?.printed !== undefined ? "Print again" : `Print ${plural(labelCount, "label")}`}
                </button>
                <button type="button" className="link" disabled={busy !== null} onClick={() => void savePdf()}>
                  {busy === "pdf" ? "Generating…" : done?.path ? "Save as PDF again" : "Save as PDF instead"}
                </button>
              </>
            ) : (
              <button type="button" disabled={busy !== null} onClick={() => void savePdf()}>
                {busy === "pdf" ? "Generating…" : done?.path ? "Save again" : `Save ${plural(labelCount, "label")} as PDF`}
              </button>
            )}
          </footer>
        </div>
      )}
    </section>
  );

  function fieldValue(field: LabelField, d: { label: string | null; brand: string | null }): string {
    switch (field) {
      case "driveName":
        return d.label ?? "";
      case "brand":
        return d.brand ?? "";
      case "contactName":
        return contact.name;
      case "contactPhone":
        return contact.phone;
      case "contactEmail":
        return contact.email;
      case "customText":
        return customText;
    }
  }

  // A committed drive name or brand is that drive's own; the contact and the custom text are
  // the design's, for every drive.
  function commitField(field: LabelField, value: string, driveId: string) {
    if (field === "driveName") setCustomNames((m) => ({ ...m, [driveId]: value }));
    else if (field === "brand") setCustomBrands((m) => ({ ...m, [driveId]: value }));
    else if (field === "contactName") setContact((c) => ({ ...c, name: value }));
    else if (field === "contactPhone") setContact((c) => ({ ...c, phone: value }));
    else if (field === "contactEmail") setContact((c) => ({ ...c, email: value }));
    else setCustomText(value);
  }

  /** Restores a past batch with its design and goes to the last step. */
  function reprint(job: Record<string, unknown>) {
    const r = restoreFromJob(job, drives ?? [], accountCompany);
    setFormatId(r.formatId || null);
    setFields(r.fields);
    setCopies(r.copies);
    setStyle(r.style);
    setSelection(r.selection);
    setCustomNames(r.customNames);
    setCustomBrands(r.customBrands);
    setContact(r.contact);
    setCustomText(r.customText);
    setShowProject(r.showProject);
    setCustomProject(r.customProject);
    if (r.design) {
      restored.current = true;
      setShowCompany(r.design.showCompany);
      setCustomCompany(r.design.customCompany);
      setLogo(r.design.logo);
      setLogoScale(r.design.logoScale);
      setTextScale(r.design.textScale);
      setCalib(r.design.calib);
    }
    setPinned(true);
    setDone(null);
    setError(null);
    setStep(4);
  }

  async function saveTemplate() {
    if (!user || !format || !templateName?.trim()) return;
    try {
      const row = await insertLabelTemplate(
        templateRow(user.id, teamId, templateName, {
          formatId: format.id,
          fields,
          copies,
          style,
          calib,
          logo,
          logoScale,
          textScale,
        }),
      );
      setTemplates((t) => [row, ...t]);
      setTemplateName(null);
    } catch {
      // saving a template fails silently
    }
  }
}

interface Editing {
  field: LabelField;
  value: string;
  left: number;
  top: number;
  width: number;
  height: number;
  rotate: number;
  font: { size: number; weight: string; color: string; align: "left" | "center" | "right" };
}

/** An editor over a clicked text of the preview: its place, turn, size and font. */
function editorFor(field: LabelField, el: SVGElement, stageBox: DOMRect, value: string): Editing {
  const r = el.getBoundingClientRect();
  const cs = getComputedStyle(el);
  const size = parseFloat(cs.fontSize) || 12;
  const m = /rotate\((-?[\d.]+)/.exec(el.closest("[transform*=rotate]")?.getAttribute("transform") ?? "");
  const rotate = m ? Number(m[1]) : 0;
  const turned = Math.abs(rotate) % 180 === 90;
  const textW = turned ? r.height : r.width,
    textH = turned ? r.width : r.height;
  const width = Math.max(textW, 48) + Math.max(40, 4 * size);
  const height = (field === "driveName" ? 2.5 : 1.25) * textH;
  const anchor = el.getAttribute("text-anchor");
  return {
    field,
    value,
    rotate,
    width,
    height,
    left: r.left - stageBox.left + r.width / 2 - width / 2,
    top: r.top - stageBox.top + r.height / 2 - height / 2,
    font: {
      size,
      weight: cs.fontWeight,
      color: cs.fill && cs.fill !== "none" ? cs.fill : cs.color,
      align: anchor === "middle" ? "center" : anchor === "end" ? "right" : "left",
    },
  };
}

function FieldEditor({ editing, onClose, onCommit }: { editing: Editing; onClose: () => void; onCommit: (v: string) => void }) {
  const [value, setValue] = useState(editing.value);
  const closed = useRef(false);
  const done = (commit: boolean) => {
    if (closed.current) return;
    closed.current = true;
    if (commit) onCommit(value);
    else onClose();
  };
  const style = {
    position: "absolute" as const,
    left: editing.left,
    top: editing.top,
    width: editing.width,
    height: editing.height,
    transform: editing.rotate ? `rotate(${editing.rotate}deg)` : undefined,
    font: `${editing.font.weight} ${editing.font.size}px Arial, Helvetica, sans-serif`,
    color: editing.font.color,
    textAlign: editing.font.align,
  };
  const keys = (e: React.KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      done(false);
    } else if (e.key === "Enter" && (editing.field !== "driveName" || e.metaKey || e.ctrlKey)) {
      e.preventDefault();
      done(true);
    }
  };
  return editing.field === "driveName" ? (
    <textarea
      aria-label="Edit the label text"
      autoFocus
      rows={2}
      style={style}
      value={value}
      onChange={(e) => setValue(e.target.value)}
      onKeyDown={keys}
      onBlur={() => done(true)}
    />
  ) : (
    <input
      aria-label="Edit the label text"
      autoFocus
      style={style}
      value={value}
      onChange={(e) => setValue(e.target.value)}
      onKeyDown={keys}
      onBlur={() => done(true)}
    />
  );
}

function previewScale(f: LabelFormat, style: string): number {
  const e = displayEdges(f);
  const w = (f.widthMm + 2 * e.x) * PX,
    h = (f.heightMm + 2 * e.y) * PX;
  if (style === "portrait" && !f.compact) return Math.min(160 / h, 400 / w, 5);
  return Math.min((760 - 48) / w, (300 - 48) / h, 6);
}

function StatusBox({ line }: { line: NonNullable<ReturnType<typeof printerStatusLine>> }) {
  const [before, after] = line.text.split("{app}");
  return (
    <div className={`labels-status ${line.tone}`} role={line.tone === "warning" ? "alert" : "status"}>
      {line.title && <strong>{line.title}</strong>}
      <span>
        {before}
        {after !== undefined && (
          <>
            <a
              href="#"
              onClick={(e) => {
                e.preventDefault();
                void import("../../shared/frame/site").then((m) => m.openInBrowser(dymoSupportUrl()));
              }}
            >
              DYMO Connect
            </a>
            {after}
          </>
        )}
      </span>
      {line.note && <small>{line.note}</small>}
    </div>
  );
}

function dymoSupportUrl(): string {
  const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};
  return env.VITE_FC_DYMO_SUPPORT_URL ?? "https://www.dymo.com/support";
}
