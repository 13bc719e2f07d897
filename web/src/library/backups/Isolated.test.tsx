// The Backups headline shows each name it holds isolated from its words, so a label holding
// bidirectional controls cannot reorder the sentence around it.
import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import { driveSummary } from "../../shared/backupcompare/summary";
import { Isolated } from "./Isolated";

const evil = "BK8 \u202egpj.exe\u202c";
const link = (over: Record<string, unknown> = {}) => ({
  id: "l",
  direction: "backed_up_by",
  status: "active",
  other_drive_label: evil,
  source_path: null,
  last_check: {
    method: "checksum",
    files_total: 2,
    files_matched: 2,
    files_missing: 0,
    files_differ: 0,
    bytes_total: 10,
    bytes_missing: 0,
    checked_at: "2026-01-01T00:00:00Z",
  },
  ...over,
});
const summary = (over: Record<string, unknown>) =>
  driveSummary({
    notNeeded: false,
    hasSnapshot: true,
    offsite: 0,
    newestScanAt: null,
    live: null,
    selectedName: evil,
    links: [link()],
    ...over,
  } as unknown as Parameters<typeof driveSummary>[0]);

describe("the Backups headline", () => {
  it.each([
    ["every file on the copy", {}, `Every file is on <bdi>${evil}</bdi>`],
    [
      "files missing from it",
      { links: [link({ last_check: { ...link().last_check, files_matched: 1, files_missing: 1 } })] },
      `1 file is not on <bdi>${evil}</bdi>`,
    ],
    [
      "only some folders on it",
      { links: [link({ source_path: "CARD/\u202eA", last_check: link().last_check }), link({ id: "m", source_path: "CARD/B" })] },
      `Only <bdi>\u202eA</bdi> and <bdi>B</bdi> are on <bdi>${evil}</bdi>`,
    ],
  ])("%s isolates its names", (_, over, markup) => {
    const s = summary(over);
    expect(renderToStaticMarkup(<Isolated parts={s.headlineParts} />)).toBe(markup);
    expect(s.headline).toBe(markup.replace(/<\/?bdi>/g, ""));
  });
});
