// @vitest-environment happy-dom
import { act } from "react";
import { describe, expect, it } from "vitest";
import { ToastHost, useToast } from "./ToastHost";
import { fakeShell, render } from "./testing";

let api: ReturnType<typeof useToast>;
function Grab() {
  api = useToast();
  return null;
}

describe("the toast host", () => {
  it("renders toast texts as text, never as markup", async () => {
    fakeShell();
    const { el, unmount } = await render(
      <ToastHost label="library" bottomOffset={44}>
        <Grab />
      </ToastHost>,
    );
    await act(async () => api.showToast({ message: '<img src=x onerror="alert(1)"> done', tone: "warning" }));
    const toast = el.querySelector(".fc-toast")!;
    expect(toast.textContent).toBe('<img src=x onerror="alert(1)"> done');
    expect(el.querySelector("img")).toBeNull();
    expect(toast.getAttribute("data-tone")).toBe("warning");
    expect(el.querySelector<HTMLElement>(".fc-toasts")!.style.bottom).toContain("44px");
    expect(el.querySelector(".fc-toasts")!.getAttribute("aria-live")).toBe("polite");
    await unmount();
  });
});
