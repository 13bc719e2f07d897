// Cards other features add to the connected-drives overview (incoming shipments, import
// suggestions, backups, custody lines), each drawn in its own slot in registration order.
import type { ComponentType } from "react";

export type OverviewCardSlot = "shipments" | "importSuggestions" | "backups" | "custody";
const cards = new Map<OverviewCardSlot, ComponentType>();
export function registerOverviewCard(slot: OverviewCardSlot, c: ComponentType): void {
  cards.set(slot, c);
}
export function overviewCard(slot: OverviewCardSlot): ComponentType | undefined {
  return cards.get(slot);
}
export const OVERVIEW_CARD_SLOTS: OverviewCardSlot[] = ["shipments", "importSuggestions", "backups", "custody"];
