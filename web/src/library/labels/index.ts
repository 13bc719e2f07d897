// Plugs the label designer into the library: its route, and the drive page's "Print QR label",
// which opens it with that drive selected.
import { registerView } from "../frame/views";
import { navigate } from "../frame/router";
import { registerDriveMoreItem } from "../custody/moreItems";
import type { DrivePageProps } from "../drive/slots";
import { LabelDesigner } from "./LabelDesigner";

function usePrintLabelItem({ record }: DrivePageProps) {
  return {
    line: {
      label: "Print QR label",
      title: "Open DE Vevide with this drive selected",
      run: () => navigate(["labels"], { drive: record.id }),
    },
  };
}

export function registerLabelsView(): void {
  registerView("labels", LabelDesigner);
  registerDriveMoreItem("labels", usePrintLabelItem);
}
