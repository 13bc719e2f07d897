// One entry of the library's sidebar: an icon and the whole label.
import type { ReactNode } from "react";
import type { LucideIcon } from "lucide-react";

/** A sidebar entry: its icon and its whole label (hidden, not cut, while the rail is narrow). */
export function RailEntry({ icon: Icon, label }: { icon: LucideIcon; label: ReactNode }) {
  return (
    <>
      <Icon className="lib-rail-icon" size={16} aria-hidden="true" />
      <span className="lib-rail-label">{label}</span>
    </>
  );
}
