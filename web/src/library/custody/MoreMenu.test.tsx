// @vitest-environment happy-dom
// The drive page's More menu: shown only while an entry is offered, entries in registration
// order with their titles, closing on Escape, an outside press or a choice, and an entry's own view.
import { describe, expect, it } from "vitest";
import { act, useState } from "react";
import { render } from "../../shared/frame/testing";
import type { DriveRecord } from "../../shared/drives/records";
import type { DrivePageProps } from "../drive/slots";
import { MoreMenu } from "./MoreMenu";
import { registerDriveMoreItem } from "./moreItems";

const offerFor = new Set<string>();
const ran: string[] = [];
registerDriveMoreItem("give", ({ record }) => ({
  line: offerFor.has(record.id) ? { label: "Give it away", title: "Give this drive away", run: () => ran.push("give") } : null,
}));
registerDriveMoreItem("send", function useSend({ record }) {
  const [open, setOpen] = useState(false);
  return {
    line:
      offerFor.has(record.id) || record.id === "only-send"
        ? {
            label: "Send it",
            run: () => {
              ran.push("send");
              setOpen(true);
            },
          }
        : null,
    view: open ? (
      <div role="dialog" aria-label="Sending">
        sending
      </div>
    ) : null,
  };
});

const props = (id: string) => ({ record: { id } as DriveRecord, mount: null, route: {} }) as unknown as DrivePageProps;
const click = (el: Element | null) =>
  act(async () => {
    (el as HTMLElement).click();
  });
const key = (k: string) =>
  act(async () => {
    document.dispatchEvent(new KeyboardEvent("keydown", { key: k }));
  });
const press = (el: Element) =>
  act(async () => {
    el.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
  });

describe("MoreMenu", () => {
  it("is absent while no entry is offered", async () => {
    const r = await render(<MoreMenu {...props("none")} />);
    expect(r.el.querySelector('[aria-label="More"]')).toBeNull();
    await r.unmount();
  });

  it("lists the offered entries in order, closes on Escape and on a press outside", async () => {
    offerFor.add("both");
    const r = await render(<MoreMenu {...props("both")} />);
    const more = r.el.querySelector('[aria-label="More"]')!;
    await click(more);
    const lines = [...r.el.querySelectorAll('[role="menuitem"]')];
    expect(lines.map((l) => [l.textContent, l.getAttribute("title")])).toEqual([
      ["Give it away", "Give this drive away"],
      ["Send it", null],
    ]);
    await key("Escape");
    expect(r.el.querySelector('[role="menu"]')).toBeNull();
    await click(more);
    await press(more);
    expect(r.el.querySelector('[role="menu"]')).not.toBeNull();
    await press(document.body);
    expect(r.el.querySelector('[role="menu"]')).toBeNull();
    await r.unmount();
  });

  it("runs a chosen entry after closing, and shows the view it opens", async () => {
    ran.length = 0;
    const r = await render(<MoreMenu {...props("only-send")} />);
    await click(r.el.querySelector('[aria-label="More"]'));
    expect([...r.el.querySelectorAll('[role="menuitem"]')].map((l) => l.textContent)).toEqual(["Send it"]);
    await click(r.el.querySelector('[role="menuitem"]'));
    expect(ran).toEqual(["send"]);
    expect(r.el.querySelector('[role="menu"]')).toBeNull();
    expect(r.el.querySelector('[role="dialog"]')?.textContent).toBe("sending");
    await r.unmount();
  });
});
