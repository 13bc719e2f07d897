// The system accent colour as the CSS variable "--sys-accent" of the page.
import { invoke } from "../shell";

export async function applyAccentColour(call: (cmd: string) => Promise<unknown> = (c) => invoke(c)): Promise<void> {
  try {
    const colour = await call("system_accent_color");
    if (typeof colour === "string" && colour !== "") document.documentElement.style.setProperty("--sys-accent", colour);
  } catch {
    // keep the previous value
  }
}
