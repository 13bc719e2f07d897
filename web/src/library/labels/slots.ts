// The label designer's header shows the scanner's menu, which the scanner feature registers.
import type { ComponentType } from "react";
import { Slot } from "../../shared/frame/registry";

const scannerMenu = new Slot<ComponentType<{ pill?: boolean }>>();
export function registerLabelsScannerMenu(component: ComponentType<{ pill?: boolean }>): void {
  scannerMenu.set(component);
}
export function labelsScannerMenu(): ComponentType<{ pill?: boolean }> | null {
  return scannerMenu.get();
}
