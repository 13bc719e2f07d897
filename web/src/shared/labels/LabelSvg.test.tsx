// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { render } from "../frame/testing";
import { formatById } from "./formats";
import { LabelSvg, type LabelField } from "./LabelSvg";
import { drive } from "./testing";

describe("LabelSvg", () => {
  it("makes the editable texts clickable, never the address, and stops the click there", async () => {
    const clicks: LabelField[] = [];
    let outer = 0;
    const { el, unmount } = await render(
      <div onClick={() => outer++}>
        <LabelSvg
          drive={drive({ custom_text: "Keep dry" })}
          format={formatById("avery_5163")!}
          fields={{ ownerAddress: true }}
          onFieldClick={(f) => clicks.push(f)}
        />
      </div>,
    );
    const fields = [...el.querySelectorAll("[data-label-field]")].map((n) => n.getAttribute("data-label-field"));
    expect(new Set(fields)).toEqual(new Set(["driveName", "brand", "contactName", "contactPhone", "contactEmail", "customText"]));
    const svg = el.querySelector("svg")!;
    expect(svg.getAttribute("viewBox")).toBe("0 0 101.6 50.8");
    expect([...el.querySelectorAll("text")].some((t) => t.textContent === "1 Lane")).toBe(true);
    (el.querySelector('[data-label-field="customText"]') as SVGElement).dispatchEvent(new MouseEvent("click", { bubbles: true }));
    expect(clicks).toEqual(["customText"]);
    expect(outer).toBe(0);
    await unmount();
  });
  it("draws plain texts without a click handler", async () => {
    const { el, unmount } = await render(<LabelSvg drive={drive()} format={formatById("dymo_30252")!} />);
    expect(el.querySelectorAll("[data-label-field]")).toHaveLength(0);
    expect(el.querySelector("svg")!.getAttribute("shape-rendering")).toBe("geometricPrecision");
    await unmount();
  });
});
