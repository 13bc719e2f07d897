// @vitest-environment happy-dom
import { act } from "react";
import { describe, expect, it } from "vitest";
import { resetForTests } from "../../shared/shell/ipc";
import { setCarrier } from "../../shared/shell/transport";
import { fakeShell, flush, render } from "../../shared/frame/testing";
import { CameraSdks } from "./CameraSdks";
import { CAMERA_SDK_NOTICE, NO_CAMERA_SDKS, cameraSdkRows, filterCameraSdkRows } from "./sdkRows";

describe("camera SDK rows", () => {
  it.each([
    [
      ["r3d", "braw", "arriraw", "canonraw"],
      ["r3d", "braw", "arriraw", "canonraw"],
    ],
    [
      ["canonraw", "arriraw", "braw", "r3d"],
      ["r3d", "braw", "arriraw", "canonraw"],
    ],
    [
      ["braw", "unknown", "r3d"],
      ["r3d", "braw"],
    ],
    [[], []],
    [null, []],
    ["r3d", []],
  ])("answer %j gives rows %j", (answer, features) => {
    expect(cameraSdkRows(answer).map((r) => r.feature)).toEqual(features);
  });

  it("filters on name, vendor and purpose", () => {
    const rows = cameraSdkRows(["r3d", "braw", "arriraw", "canonraw"]);
    expect(filterCameraSdkRows(rows, "canon").map((r) => r.feature)).toEqual(["canonraw"]);
    expect(filterCameraSdkRows(rows, "mxf").map((r) => r.feature)).toEqual(["arriraw"]);
    expect(filterCameraSdkRows(rows, "").length).toBe(4);
  });
});

describe("the camera SDK section", () => {
  it("shows nothing before the answer, then the rows in the fixed order with the notice", async () => {
    // A carrier that holds the answer until the test sends it.
    const sent: { id: number; cmd: string }[] = [];
    let deliver: (t: string) => void = () => {};
    resetForTests();
    setCarrier({ send: (text) => void sent.push(JSON.parse(text)), onMessage: (h) => (deliver = h) });
    const { el, unmount } = await render(<CameraSdks filter="" />);
    await flush();
    expect(sent.map((m) => m.cmd)).toEqual(["compiled_vendor_backends"]);
    expect(el.innerHTML).toBe("");
    await act(async () => deliver(JSON.stringify({ id: sent[0].id, ok: ["canonraw", "braw", "r3d", "arriraw"] })));
    await flush();
    const items = [...el.querySelectorAll("li")];
    expect(items.map((li) => li.getAttribute("data-feature"))).toEqual(["r3d", "braw", "arriraw", "canonraw"]);
    expect(items[0].textContent).toBe("R3D SDK · RED Digital CinemaDecoding REDCODE RAW (.R3D) frames and reading clip metadata.");
    expect(el.querySelector("h3")?.textContent).toBe("Camera SDKs in this build");
    expect(el.querySelector(".ack-notice")?.textContent).toBe(CAMERA_SDK_NOTICE);
    expect(sent.length).toBe(1);
    await unmount();
  });

  it.each([
    ["an empty list", () => []],
    [
      "an error",
      () => {
        throw new Error("Command compiled_vendor_backends not found");
      },
    ],
  ])("%s gives the replacement sentence", async (_name, answer) => {
    fakeShell((cmd) => (cmd === "compiled_vendor_backends" ? answer() : null));
    const { el, unmount } = await render(<CameraSdks filter="" />);
    await flush();
    expect(el.textContent).toBe(NO_CAMERA_SDKS);
    expect(el.querySelector("h3")).toBeNull();
    await unmount();
  });
});
