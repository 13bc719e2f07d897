// Plugs the remote-job agent into the popover's signed-in view.
import { registerMainViewWork } from "../frame/slots";
import { startRemoteJobs } from "./run";

export function registerRemoteJobs(): void {
  registerMainViewWork(startRemoteJobs);
}
