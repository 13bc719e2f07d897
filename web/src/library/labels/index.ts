import { registerView } from "../frame/views";
import { LabelDesigner } from "./LabelDesigner";

export function registerLabelsView(): void {
  registerView("labels", LabelDesigner);
}
