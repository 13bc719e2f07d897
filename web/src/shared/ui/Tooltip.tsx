// A short hint on hover and keyboard focus (Radix Tooltip: its own provider, so any view can use
// it without a page-wide wrapper).
import type { ReactElement, ReactNode } from "react";
import { Tooltip as T } from "radix-ui";
import "./overlay.css";

export function Tooltip({
  content,
  children,
  side = "bottom",
}: {
  content: ReactNode;
  children: ReactElement;
  side?: "top" | "bottom" | "left" | "right";
}) {
  return (
    <T.Provider delayDuration={500} skipDelayDuration={200}>
      <T.Root>
        <T.Trigger asChild>{children}</T.Trigger>
        <T.Portal>
          <T.Content className="ui-tooltip" side={side} sideOffset={6} collisionPadding={8}>
            {content}
          </T.Content>
        </T.Portal>
      </T.Root>
    </T.Provider>
  );
}
