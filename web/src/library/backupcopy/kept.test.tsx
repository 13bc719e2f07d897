// @vitest-environment happy-dom
// A copy card's outcome reaches the card on show when the card that started the flow was
// replaced while it ran, and stays with its own link.
import { describe, expect, it } from "vitest";
import { act } from "react";
import { render } from "../../shared/frame/testing";
import { useKept, type Kept } from "./kept";

function Probe({ linkId, grab }: { linkId: string; grab?: (set: (p: Partial<Kept>) => void) => void }) {
  const [k, set] = useKept(linkId);
  grab?.(set);
  return <p>{k.working ? "working" : (k.outcome?.text ?? "none")}</p>;
}

describe("kept card state", () => {
  it("a flow started by a card that went away ends on the card now shown, and only on its link", async () => {
    let setFromFirst: ((p: Partial<Kept>) => void) | null = null;
    const first = await render(<Probe linkId="a" grab={(s) => (setFromFirst = s)} />);
    await act(async () => setFromFirst!({ working: true, outcome: null }));
    expect(first.el.textContent).toBe("working");
    await first.unmount();

    const again = await render(<Probe linkId="a" />);
    const other = await render(<Probe linkId="b" />);
    expect(again.el.textContent).toBe("working");
    await act(async () => setFromFirst!({ working: false, outcome: { text: "Copied 500 files.", failed: [] } }));
    expect(again.el.textContent).toBe("Copied 500 files.");
    expect(other.el.textContent).toBe("none");
    await again.unmount();
    await other.unmount();
  });
});
