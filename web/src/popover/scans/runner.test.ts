import { describe, expect, it } from "vitest";
import { unreadableFoldersText } from "./runner";

describe("a plain snapshot's unreadable folders", () => {
  it.each([
    [0, [], ""],
    [1, ["A001"], ". 1 folder could not be read: A001"],
    [28, ["A001", "A002", "A003", "A004"], ". 28 folders could not be read: A001, A002, A003 and 25 more"],
  ])("%i folders are counted and named", (n, paths, want) => {
    expect(unreadableFoldersText(n, paths)).toBe(want);
  });
});
