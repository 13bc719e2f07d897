import { registerView } from "../frame/views";
import { ImportView } from "./ImportView";

export function registerImportViews(): void {
  registerView("import", ImportView);
}
