// Surfaces and small parts: Card, Badge and StatusDot, EmptyState, Toolbar.
import type { HTMLAttributes, ReactNode } from "react";
import "./card.css";

export interface CardProps extends Omit<HTMLAttributes<HTMLElement>, "title"> {
  title?: ReactNode;
  /** Controls at the right of the title. */
  actions?: ReactNode;
  /** Tighter padding for cards in narrow places (the popover). */
  compact?: boolean;
  as?: "section" | "div" | "article";
}

export function Card({ title, actions, compact, as: Tag = "section", className, children, ...rest }: CardProps) {
  return (
    <Tag className={"ui-card" + (compact ? " ui-card-compact" : "") + (className ? " " + className : "")} {...rest}>
      {(title || actions) && (
        <div className="ui-card-head">
          {title && <h3 className="ui-card-title">{title}</h3>}
          {actions && <div className="ui-card-actions">{actions}</div>}
        </div>
      )}
      {children}
    </Tag>
  );
}

export type Tone = "neutral" | "accent" | "success" | "warning" | "danger" | "needs" | "wrong";

export function Badge({ tone = "neutral", children, title }: { tone?: Tone; children: ReactNode; title?: string }) {
  return (
    <span className={"ui-badge ui-tone-" + tone} title={title}>
      {children}
    </span>
  );
}

/** A coloured dot; with a label it is read out, without one it is decoration. */
export function StatusDot({ tone = "neutral", label, pulse }: { tone?: Tone; label?: string; pulse?: boolean }) {
  return (
    <span
      className={"ui-dot ui-tone-" + tone + (pulse ? " ui-dot-pulse" : "")}
      {...(label ? { role: "img", "aria-label": label } : { "aria-hidden": true })}
    />
  );
}

export function EmptyState({
  icon,
  title,
  children,
  action,
}: {
  icon?: ReactNode;
  title: ReactNode;
  children?: ReactNode;
  action?: ReactNode;
}) {
  return (
    <div className="ui-empty">
      {icon && (
        <div className="ui-empty-icon" aria-hidden="true">
          {icon}
        </div>
      )}
      <div className="ui-empty-title">{title}</div>
      {children && <div className="ui-empty-body">{children}</div>}
      {action && <div className="ui-empty-action">{action}</div>}
    </div>
  );
}

/** A row of controls. `label` names the group for assistive technology. */
export function Toolbar({ label, children, className, end }: { label: string; children: ReactNode; className?: string; end?: boolean }) {
  return (
    <div role="group" aria-label={label} className={"ui-toolbar" + (end ? " ui-toolbar-end" : "") + (className ? " " + className : "")}>
      {children}
    </div>
  );
}
