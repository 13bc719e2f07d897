import { createRoot } from "react-dom/client";
import { Frame } from "../shared/Frame";
import { exposeShell } from "../shared/shell/expose";

exposeShell();
createRoot(document.getElementById("root")!).render(<Frame title="Fennel Crag" testId="popover" />);
