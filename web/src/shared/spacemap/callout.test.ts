import { describe, expect, it } from "vitest";
import { framePreviewArgs } from "./callout";

describe("the This Mac still callout's request", () => {
  it.each([
    ["/home/a/A001.R3D", "r3d"],
    ["/home/a/clip.braw", "braw"],
    ["/home/a/clip.mov", "native"],
    ["/home/a/still.JPG", "native"],
  ])("%s asks %s", (path, decoder) => expect(framePreviewArgs(path)).toEqual({ path, decoder, fraction: 0.5 }));
  it("a file no decoder reads asks nothing", () => expect(framePreviewArgs("/home/a/notes.txt")).toBeNull());
});
