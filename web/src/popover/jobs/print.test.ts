// @vitest-environment happy-dom
// The context a remote print is recorded in.
import { beforeEach, describe, expect, it } from "vitest";
import { CONTEXT_KEY } from "../../shared/custody/teams";
import { jobContext } from "./print";

beforeEach(() => localStorage.clear());

describe("a remote print's recorded context", () => {
  const teams = async () => [{ id: "t1", name: "Crew" }];
  it.each([
    ["the active team", "t1", { teamId: "t1" }],
    ["a team the user has left", "t9", "personal"],
    ["personal", "personal", "personal"],
    ["nothing stored", null, "personal"],
  ] as const)("%s", async (_name, stored, want) => {
    if (stored !== null) localStorage.setItem(CONTEXT_KEY, stored);
    expect(await jobContext("u", teams)).toEqual(want);
  });
});
