// @vitest-environment happy-dom
// The copy card's room bar reads the destination's free space itself: "Reading…" while it reads,
// the figures of that read, and the failure's sentence when it cannot be read.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { describe, expect, it } from "vitest";
import { flush, render } from "../../shared/frame/testing";
import { resetForTests } from "../../shared/shell/ipc";
import { setCarrier } from "../../shared/shell/transport";
import { DestRoomBar } from "./Room";

const GB = 1e9;

/** A shell that holds every answer until `release` is called. */
function heldShell(answer: (cmd: string) => { ok: unknown } | { err: string }) {
  const calls: [string, unknown][] = [];
  const pending: (() => void)[] = [];
  let deliver: (t: string) => void = () => {};
  resetForTests();
  setCarrier({
    send: (text) => {
      const m = JSON.parse(text);
      calls.push([m.cmd, m.args]);
      pending.push(() => deliver(JSON.stringify({ id: m.id, ...answer(m.cmd) })));
    },
    onMessage: (h) => (deliver = h),
  });
  return { calls, release: () => pending.splice(0).forEach((f) => f()) };
}

describe("the room bar of a copy", () => {
  it.each<[string, { ok: unknown } | { err: string }, string]>([
    ["draws the fresh read", { ok: { fs_type: "ext4", total: 100 * GB, free: 50 * GB } }, "+10 GB · leaves 40 GB"],
    [
      "says when it cannot read",
      { err: "Couldn't read free space on the destination." },
      "Couldn’t read the free space on SPARE. The copy stops when the drive is full and says what did not fit.",
    ],
  ])("%s", async (_, answer, line) => {
    const shell = heldShell((cmd) => (cmd === "backup_dest_space" ? answer : { ok: null }));
    const { el, unmount } = await render(
      <QueryClientProvider client={new QueryClient()}>
        <DestRoomBar mount="/media/SPARE" name="SPARE" add={10 * GB} alreadyOn={0} />
      </QueryClientProvider>,
    );
    await flush();
    expect(el.textContent).toBe("Reading the drive’s free space…");
    shell.release();
    for (let i = 0; i < 5; i++) await flush();
    expect(el.querySelector('[data-testid="backup-room-line"]')!.textContent).toBe(line);
    expect(shell.calls.find(([c]) => c === "backup_dest_space")?.[1]).toEqual({ path: "/media/SPARE" });
    await unmount();
  });
});
