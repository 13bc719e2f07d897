// Tabs (Radix Tabs: arrow keys move between tabs, the panel is tied to its tab) and
// SegmentedControl (Radix ToggleGroup with one choice) for a small set of exclusive options.
import type { ReactNode } from "react";
import { Tabs as T, ToggleGroup as G } from "radix-ui";
import "./tabs.css";

export interface TabItem<V extends string> {
  value: V;
  label: ReactNode;
}

export interface TabsProps<V extends string> {
  value: V;
  onValueChange: (v: V) => void;
  tabs: readonly TabItem<V>[];
  label: string;
  /** The selected tab's panel. */
  children?: ReactNode;
  className?: string;
}

export function Tabs<V extends string>({ value, onValueChange, tabs, label, children, className }: TabsProps<V>) {
  return (
    <T.Root
      className={"ui-tabs" + (className ? " " + className : "")}
      value={value}
      onValueChange={(v) => onValueChange(v as V)}
      activationMode="manual"
    >
      <T.List className="ui-tablist" aria-label={label}>
        {tabs.map((t) => (
          <T.Trigger key={t.value} value={t.value} className="ui-tab">
            {t.label}
          </T.Trigger>
        ))}
      </T.List>
      {/* Every tab has its panel (so each tab's aria-controls names an element); only the
          selected one is filled, the others stay hidden and empty. */}
      {tabs.map((t) => (
        <T.Content key={t.value} value={t.value} forceMount className="ui-tabpanel" data-tab={t.value} hidden={t.value !== value}>
          {t.value === value ? children : null}
        </T.Content>
      ))}
    </T.Root>
  );
}

export interface SegmentedProps<V extends string> {
  value: V;
  onValueChange: (v: V) => void;
  options: readonly { value: V; label: ReactNode; title?: string }[];
  label: string;
  size?: "sm" | "md";
}

export function SegmentedControl<V extends string>({ value, onValueChange, options, label, size = "md" }: SegmentedProps<V>) {
  return (
    <G.Root
      type="single"
      className={"ui-seg" + (size === "sm" ? " ui-seg-sm" : "")}
      value={value}
      aria-label={label}
      onValueChange={(v) => {
        if (v) onValueChange(v as V);
      }}
    >
      {options.map((o) => (
        <G.Item key={o.value} value={o.value} className="ui-seg-item" title={o.title}>
          {o.label}
        </G.Item>
      ))}
    </G.Root>
  );
}
