// The popover sizes its window to its content.
import { invoke } from "../../shared/shell";

export const POPOVER_WIDTH = 380;
export const SIGNED_OUT_WIDTH = 400;
const MIN_H = 160;
const MAX_H = 720;

export function popoverHeight(contentHeight: number): number {
  return Math.min(MAX_H, Math.max(MIN_H, Math.ceil(contentHeight)));
}

export function resizePopover(height: number, width: number = POPOVER_WIDTH, call: typeof invoke = invoke): Promise<void> {
  return call("plugin:window|set_size", { value: { Logical: { width, height: popoverHeight(height) } } }).then(
    () => {},
    () => {},
  );
}

/** The height the signed-in popover needs: an open overlay card, else header, body content and footer. */
export function measurePopover(root: HTMLElement): number {
  const card = root.querySelector<HTMLElement>(".overlay .op");
  if (card) return card.scrollHeight;
  const body = root.querySelector<HTMLElement>(".pop-body");
  const content = body?.firstElementChild as HTMLElement | null | undefined;
  if (body && content) {
    const pad = parseFloat(getComputedStyle(body).paddingBottom) || 0;
    return root.offsetHeight - body.clientHeight + content.scrollHeight + pad + 2;
  }
  return root.scrollHeight + 6;
}
