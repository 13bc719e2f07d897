import { afterEach, describe, expect, it, vi } from "vitest";
import { exposeFrame } from "./frame/expose";
import { exposeShell } from "./shell/expose";
import { installLivenessProbe } from "../library/frame/health";

describe("the pages' global object", () => {
  afterEach(() => {
    vi.unstubAllEnvs();
    vi.unstubAllGlobals();
  });

  it.each([
    ["a product build", undefined, []],
    ["a build with the flag set otherwise", "0", []],
    ["a test build", "1", ["fcShell", "fcFrame"]],
  ])("%s exposes %j beside the library's probe", (_name, flag, hooks) => {
    if (flag !== undefined) vi.stubEnv("VITE_FC_TEST_HOOKS", flag);
    const page: Record<string, unknown> = {};
    vi.stubGlobal("window", page);
    exposeShell();
    exposeFrame();
    installLivenessProbe();
    expect(Object.keys(page).sort()).toEqual([...hooks, "fcLibraryProbe"].sort());
  });
});
