// @vitest-environment happy-dom
// The copy card's room bar reads the destination's free space itself: "Reading…" while it reads,
// the figures of that read, and the failure's sentence when it cannot be read.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { describe, expect, it } from "vitest";
import { fakeShell, flush, render } from "../../shared/frame/testing";
import { DestRoomBar } from "./Room";

const GB = 1e9;

describe("the room bar of a copy", () => {
  it.each<[string, () => unknown, string]>([
    ["draws the fresh read", () => ({ fs_type: "ext4", total: 100 * GB, free: 50 * GB }), "+10 GB · leaves 40 GB"],
    ["says when it cannot read", () => { throw new Error("Couldn't read free space on the destination."); },
      "Couldn’t read the free space on SPARE. The copy stops when the drive is full and says what did not fit."],
  ])("%s", async (_, answer, line) => {
    const shell = fakeShell((cmd) => (cmd === "backup_dest_space" ? answer() : null));
    const client = new QueryClient();
    const { el, unmount } = await render(
      <QueryClientProvider client={client}><DestRoomBar mount="/media/SPARE" name="SPARE" add={10 * GB} alreadyOn={0} /></QueryClientProvider>);
    expect(el.textContent).toBe("Reading the drive’s free space…");
    for (let i = 0; i < 5; i++) await flush();
    expect(el.querySelector('[data-testid="backup-room-line"]')!.textContent).toBe(line);
    expect(shell.calls.find(([c]) => c === "backup_dest_space")?.[1]).toEqual({ path: "/media/SPARE" });
    await unmount();
  });
});
