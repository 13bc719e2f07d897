// A menu opened from a button (Radix DropdownMenu): arrow keys move, Enter picks, Escape closes
// and focus returns to the button. ContextMenu is the same menu opened by a right-click.
import type { ReactElement, ReactNode } from "react";
import { ContextMenu as C, DropdownMenu as M } from "radix-ui";
import "./overlay.css";

export function Menu({ trigger, children, align = "end" }: { trigger: ReactElement; children: ReactNode; align?: "start" | "end" }) {
  return (
    <M.Root modal={false}>
      <M.Trigger asChild>{trigger}</M.Trigger>
      <M.Portal>
        <M.Content className="ui-menu" align={align} sideOffset={4} collisionPadding={8}>
          {children}
        </M.Content>
      </M.Portal>
    </M.Root>
  );
}

export function MenuItem({
  children,
  onSelect,
  disabled,
  destructive,
  icon,
}: {
  children: ReactNode;
  onSelect?: () => void;
  disabled?: boolean;
  destructive?: boolean;
  icon?: ReactNode;
}) {
  return (
    <M.Item className={"ui-menu-item" + (destructive ? " ui-menu-danger" : "")} disabled={disabled} onSelect={onSelect}>
      {icon && (
        <span className="ui-menu-icon" aria-hidden="true">
          {icon}
        </span>
      )}
      {children}
    </M.Item>
  );
}

export function MenuSeparator() {
  return <M.Separator className="ui-menu-sep" />;
}

export function MenuLabel({ children }: { children: ReactNode }) {
  return <M.Label className="ui-menu-label">{children}</M.Label>;
}

export interface ContextMenuItem {
  label: string;
  onSelect: () => void;
  disabled?: boolean;
}

/** A right-click on `children` (one element) opens these items at the pointer. */
export function ContextMenu({ items, children }: { items: readonly ContextMenuItem[]; children: ReactElement }) {
  return (
    <C.Root modal={false}>
      <C.Trigger asChild>{children}</C.Trigger>
      <C.Portal>
        <C.Content className="ui-menu" collisionPadding={8}>
          {items.map((i) => (
            <C.Item key={i.label} className="ui-menu-item" disabled={i.disabled} onSelect={i.onSelect}>
              {i.label}
            </C.Item>
          ))}
        </C.Content>
      </C.Portal>
    </C.Root>
  );
}
