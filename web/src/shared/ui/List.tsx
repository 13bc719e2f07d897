// Lists of things: List and Row (an icon, a title with a line under it, facts, actions aligned
// right), DriveRow (a drive: label, capacity bar, state badge in the status item's colours,
// actions), CapacityBar and ProgressBar.
import type { LiHTMLAttributes, ReactNode } from "react";
import type { Tone } from "./Card";
import { Badge } from "./Card";
import "./list.css";

export function List({
  children,
  label,
  className,
  "data-testid": testId,
}: {
  children: ReactNode;
  label?: string;
  className?: string;
  "data-testid"?: string;
}) {
  return (
    <ul className={"ui-list" + (className ? " " + className : "")} aria-label={label} data-testid={testId}>
      {children}
    </ul>
  );
}

/** The list item's own attributes (a row that opens something takes its click and keys here). */
export interface RowProps extends Omit<LiHTMLAttributes<HTMLLIElement>, "title"> {
  icon?: ReactNode;
  title: ReactNode;
  subtitle?: ReactNode;
  /** Between the title and the actions: a badge, a size. */
  meta?: ReactNode;
  actions?: ReactNode;
  /** Below the row's line (a message, a progress bar). */
  below?: ReactNode;
  className?: string;
  "data-testid"?: string;
  [data: `data-${string}`]: string | undefined;
}

export function Row({ icon, title, subtitle, meta, actions, below, className, ...rest }: RowProps) {
  return (
    <li className={"ui-row" + (className ? " " + className : "")} {...rest}>
      <div className="ui-row-line">
        {icon && (
          <span className="ui-row-icon" aria-hidden="true">
            {icon}
          </span>
        )}
        <div className="ui-row-text">
          <div className="ui-row-title">{title}</div>
          {subtitle && <div className="ui-row-sub">{subtitle}</div>}
        </div>
        {meta && <div className="ui-row-meta">{meta}</div>}
        {actions && <div className="ui-row-actions">{actions}</div>}
      </div>
      {below && <div className="ui-row-below">{below}</div>}
    </li>
  );
}

/** How full a volume is: a thin bar and "free of total" beside or under it. */
export function CapacityBar({
  used,
  total,
  text,
  label = "Space used",
}: {
  used: number;
  total: number;
  text?: ReactNode;
  label?: string;
}) {
  const frac = total > 0 ? Math.min(1, Math.max(0, used / total)) : 0;
  const tone = frac > 0.95 ? "danger" : frac > 0.85 ? "warning" : "accent";
  return (
    <div className="ui-capacity">
      <div
        className="ui-capacity-track"
        role="meter"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(frac * 100)}
      >
        <div className={"ui-capacity-fill ui-fill-" + tone} style={{ width: `${(frac * 100).toFixed(1)}%` }} />
      </div>
      {text && <div className="ui-capacity-text">{text}</div>}
    </div>
  );
}

export interface DriveRowProps extends Omit<RowProps, "meta" | "subtitle"> {
  capacity?: { used: number; total: number; text: ReactNode } | null;
  state?: { tone: Tone; text: string } | null;
  subtitle?: ReactNode;
}

export function DriveRow({ capacity, state, subtitle, ...row }: DriveRowProps) {
  return (
    <Row
      {...row}
      className={"ui-drive-row" + (row.className ? " " + row.className : "")}
      subtitle={
        capacity || subtitle ? (
          <>
            {capacity && <CapacityBar used={capacity.used} total={capacity.total} text={capacity.text} />}
            {subtitle}
          </>
        ) : undefined
      }
      meta={state ? <Badge tone={state.tone}>{state.text}</Badge> : undefined}
    />
  );
}

export interface ProgressBarProps {
  /** 0..1, or null while the amount of work is not known (indeterminate). */
  value: number | null;
  label: string;
  /** The time left, shown at the right ("About 2 min left"). */
  timeLeft?: ReactNode;
  /** A text at the left (what is being done, counts). */
  detail?: ReactNode;
  size?: "sm" | "md";
}

export function ProgressBar({ value, label, timeLeft, detail, size = "md" }: ProgressBarProps) {
  const pct = value === null ? null : Math.round(Math.min(1, Math.max(0, value)) * 100);
  return (
    <div className={"ui-progress" + (size === "sm" ? " ui-progress-sm" : "")}>
      <div
        className="ui-progress-track"
        role="progressbar"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={pct ?? undefined}
        aria-valuetext={pct === null ? undefined : `${pct}%`}
      >
        <div
          className={"ui-progress-fill" + (pct === null ? " ui-indeterminate" : "")}
          style={pct === null ? undefined : { width: `${pct}%` }}
        />
      </div>
      {(detail || timeLeft) && (
        <div className="ui-progress-text">
          <span className="ui-progress-detail">{detail}</span>
          {timeLeft && <span className="ui-progress-left ui-num">{timeLeft}</span>}
        </div>
      )}
    </div>
  );
}
