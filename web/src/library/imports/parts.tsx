// Pieces the import tabs share: choosing a file, files dropped onto the window, reading the
// route's file once, the progress of a run, and the parts every step is laid out with (the
// header line, the link-like buttons, the error line, the footer, the Close button).
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { invoke, listen } from "../../shared/shell";
import { reportErrorText } from "../../shared/reports/handover";
import { Button, ProgressBar, Toolbar, type ButtonProps } from "../../shared/ui";
import { navigate } from "../frame/router";

export async function chooseFile(filter: { name: string; extensions: string[] }): Promise<string | null> {
  const chosen = await invoke<string | string[] | null>("plugin:dialog|open", {
    options: { multiple: false, directory: false, filters: [filter] },
  });
  return Array.isArray(chosen) ? (chosen[0] ?? null) : chosen;
}

/** The window's drag events: files of the desktop over the window, gone again, dropped (local paths). */
export const DRAG_OVER = "window://drag-over";
export const DRAG_LEAVE = "window://drag-leave";
export const DRAG_DROP = "window://drag-drop";

/**
 * While `active`, files dragged over the window light up the drop zone (the answer is whether
 * they are over it) and a drop hands their paths, in order, to `onDrop`. Nothing is listened to
 * while inactive.
 */
export function useWindowDrops(active: boolean, onDrop: (paths: string[]) => void): boolean {
  const [over, setOver] = useState(false);
  const dropped = useRef(onDrop);
  dropped.current = onDrop;
  useEffect(() => {
    setOver(false);
    if (!active) return;
    let ended = false;
    const offs: (() => Promise<void>)[] = [];
    const on = <T,>(event: string, fn: (payload: T) => void) =>
      listen<T>(event, (e) => {
        if (!ended) fn(e.payload);
      })
        .then((off) => {
          if (ended) void off();
          else offs.push(off);
        })
        .catch(() => {});
    void on(DRAG_OVER, () => setOver(true));
    void on(DRAG_LEAVE, () => setOver(false));
    void on<{ paths?: unknown } | null>(DRAG_DROP, (payload) => {
      setOver(false);
      const paths = Array.isArray(payload?.paths) ? payload.paths.filter((p): p is string => typeof p === "string" && p !== "") : [];
      if (paths.length) dropped.current(paths);
    });
    return () => {
      ended = true;
      for (const off of offs.splice(0)) void off();
    };
  }, [active]);
  return over;
}

/** Reads the file the route names, once, when the tab opens. */
export function useReadOnce(file: string | null, read: (path: string) => unknown): void {
  const started = useRef(false);
  useEffect(() => {
    if (file && !started.current) {
      started.current = true;
      void read(file);
    }
  }, [file]);
}

/** The query keys of the page's lists an import changes. */
const STALE_AFTER_IMPORT = [["driveRecords"], ["scanSummaries"], ["custody"], ["custodyChains"], ["connections"]];

export function useRefreshAfterImport(): () => void {
  const client = useQueryClient();
  return () => {
    for (const queryKey of STALE_AFTER_IMPORT) void client.invalidateQueries({ queryKey });
  };
}

/** "Importing <label>" (or "Finishing"), the position and a bar filled by the results so far. */
export function ImportProgress({ labels, current, results }: { labels: string[]; current: number; results: number }) {
  return (
    <RunProgress
      text={current < labels.length ? `Importing ${labels[current]}` : "Finishing"}
      position={`${Math.min(current + 1, labels.length)} of ${labels.length}`}
      value={results / Math.max(1, labels.length)}
    />
  );
}

/** A run's line (what is being done, the position at the right) over the kit's bar. */
export function RunProgress({ text, position, value }: { text: ReactNode; position?: ReactNode; value: number }) {
  return (
    <div className="imp-progress">
      <div className="imp-progress-line">
        <span className="imp-progress-text">{text}</span>
        {position && <span className="imp-progress-pos ui-num">{position}</span>}
      </div>
      <ProgressBar value={value} label="Import progress" />
    </div>
  );
}

/** A small button that reads as a link ("Change file", "Select all", "Report"). */
export const LinkButton = ({ className, ...rest }: ButtonProps) => (
  <Button variant="quiet" size="sm" className={"imp-link" + (className ? " " + className : "")} {...rest} />
);

/**
 * A step's header line: the file (or source) in bold, what it holds, and the buttons that
 * change it at the right.
 */
export function FileLine({ glyph, name, detail, actions }: { glyph?: string; name: ReactNode; detail?: ReactNode; actions?: ReactNode }) {
  return (
    <div className="imp-fileline">
      {glyph && (
        <span className="imp-glyph imp-glyph-sm" aria-hidden>
          {glyph}
        </span>
      )}
      <div className="imp-fileline-text">
        <strong className="imp-file">{name}</strong> <span className="imp-file-detail">{detail}</span>
      </div>
      {actions && <div className="imp-fileline-actions">{actions}</div>}
    </div>
  );
}

/** An error in the danger colour, with the page's "Report" button when `report` is set. */
export function ErrorLine({ text, report }: { text: string | null | undefined; report?: boolean }) {
  if (!text) return null;
  return (
    <div className="error block imp-error" role="alert">
      <span>{text}</span> {report && <LinkButton onClick={() => reportErrorText(text)}>Report</LinkButton>}
    </div>
  );
}

/** The step's buttons at its foot: the way back first, the primary action last, both at the right. */
export function StepFooter({ children }: { children: ReactNode }) {
  return (
    <Toolbar label="Import" end className="imp-foot">
      {children}
    </Toolbar>
  );
}

/** A tab's first step: the drop zone (which also opens the chooser), the last error and the footer's buttons. */
export function PickStep({
  glyph,
  label,
  over,
  onPick,
  head,
  error,
  children,
}: {
  glyph: string;
  label: string;
  over: boolean;
  onPick: () => void;
  head?: ReactNode;
  error?: ReactNode;
  children: ReactNode;
}) {
  return (
    <div className="imp-pick" data-testid="import-pick">
      {head}
      <button type="button" className={over ? "imp-drop over" : "imp-drop"} data-over={over || undefined} onClick={onPick}>
        <span className="imp-glyph">{glyph}</span>
        <span>{label}</span>
      </button>
      {error}
      <StepFooter>{children}</StepFooter>
    </div>
  );
}

export const CloseButton = () => <Button onClick={() => navigate([])}>Close</Button>;

/** The results step's footer: "Done" goes back to the library, the other button (when given) starts again. */
export function DoneFooter({ again }: { again?: { label: string; onClick: () => void } }) {
  return (
    <StepFooter>
      {again && <Button onClick={again.onClick}>{again.label}</Button>}
      <Button variant="primary" onClick={() => navigate([])}>
        Done
      </Button>
    </StepFooter>
  );
}
