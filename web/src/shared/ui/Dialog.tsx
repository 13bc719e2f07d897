// Dialog and Sheet (Radix Dialog): focus is trapped inside, Escape and the close button close
// it, and focus returns to what opened it. A Sheet is a dialog anchored to the top of the
// window, for longer forms.
import type { ReactNode } from "react";
import { Dialog as D } from "radix-ui";
import { X } from "lucide-react";
import { IconButton } from "./Button";
import "./overlay.css";

export interface DialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  /** A sentence under the title, read out as the dialog's description. */
  description?: ReactNode;
  /** Buttons at the bottom, right aligned (the primary one last). */
  footer?: ReactNode;
  children?: ReactNode;
  /** "dialog" is centred and narrow; "sheet" hangs from the top and is wider. */
  kind?: "dialog" | "sheet";
  width?: number;
  /** Show no close button in the corner (the footer holds the way out). */
  noClose?: boolean;
  /** The dialog's accessible name where it should stay put while the title changes with its steps. */
  label?: string;
  /** A press outside closes it (the default); a long form turns this off so a stray click loses nothing. */
  dismissOnOutside?: boolean;
  className?: string;
  "data-testid"?: string;
}

export function Dialog({
  open,
  onOpenChange,
  title,
  description,
  footer,
  children,
  kind = "dialog",
  width,
  noClose,
  label,
  dismissOnOutside = true,
  className,
  ...rest
}: DialogProps) {
  return (
    <D.Root open={open} onOpenChange={onOpenChange}>
      <D.Portal>
        <D.Overlay className="ui-scrim" />
        <D.Content
          className={"ui-dialog ui-" + kind + (className ? " " + className : "")}
          style={width ? { width: `min(${width}px, calc(100vw - 32px))` } : undefined}
          {...(description ? {} : { "aria-describedby": undefined })}
          {...(label ? { "aria-label": label, "aria-labelledby": undefined } : {})}
          onInteractOutside={dismissOnOutside ? undefined : (e) => e.preventDefault()}
          aria-modal="true"
          data-testid={rest["data-testid"]}
        >
          <div className="ui-dialog-head">
            <D.Title className="ui-dialog-title">{title}</D.Title>
            {!noClose && (
              <D.Close asChild>
                <IconButton label="Close" icon={<X size={16} />} size="sm" noTooltip />
              </D.Close>
            )}
          </div>
          {description && <D.Description className="ui-dialog-desc">{description}</D.Description>}
          <div className="ui-dialog-body">{children}</div>
          {footer && <div className="ui-dialog-foot">{footer}</div>}
        </D.Content>
      </D.Portal>
    </D.Root>
  );
}

export function Sheet(props: Omit<DialogProps, "kind">) {
  return <Dialog {...props} kind="sheet" />;
}
