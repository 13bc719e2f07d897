// Plugs the verification queue's passes into the popover's signed-in view.
import { registerMainViewWork } from "../frame/slots";
import { startQueueWork } from "./work";

export function registerQueueWork(): void {
  registerMainViewWork(startQueueWork);
}
