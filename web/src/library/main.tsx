import { createRoot } from "react-dom/client";
import { exposeShell } from "../shared/shell/expose";
import { exposeFrame } from "../shared/frame/expose";
import { forwardPageLog } from "../shared/frame/logForward";
import { applyLook, readTheme, readTune } from "./frame/look";
import { installLivenessProbe } from "./frame/health";
import { LibraryApp } from "./frame/LibraryApp";

exposeShell();
exposeFrame();
forwardPageLog("library");
applyLook(readTheme(), readTune());
installLivenessProbe();
createRoot(document.getElementById("root")!).render(<LibraryApp />);
