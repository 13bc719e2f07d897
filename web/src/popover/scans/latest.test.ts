// The hosted latest verification behind the status item's dot.
import { describe, expect, it } from "vitest";
import { latestScansForDrives, type LatestScan } from "../../shared/scans/latest";
import { LatestVerifications, LATEST_FRESH_MS } from "./work";

const row = (drive_id: string, verification_status: string | null, scanned_at = "2026-01-02") => ({
  drive_id,
  verification_status,
  scanned_at,
  file_count: 3,
});

describe("latest scans of drive records", () => {
  it("takes the procedure's rows, else the first row of each drive from the table", async () => {
    const viaProcedure = await latestScansForDrives(["a", "b"], { procedure: async () => [row("a", "mismatch")], table: async () => [] });
    expect([...viaProcedure]).toEqual([["a", { scannedAt: "2026-01-02", fileCount: 3, verificationStatus: "mismatch" }]]);
    const viaTable = await latestScansForDrives(["a", "b"], {
      procedure: async () => {
        throw new Error("no such function");
      },
      table: async () => [row("b", "verified", "2026-03-01"), row("a", "indexed"), row("b", "mismatch", "2026-01-01")],
    });
    expect(viaTable.get("b")?.verificationStatus).toBe("verified");
    expect(viaTable.get("a")?.verificationStatus).toBe("indexed");
    expect(
      (
        await latestScansForDrives([], {
          procedure: async () => {
            throw new Error("not asked");
          },
          table: async () => [],
        })
      ).size,
    ).toBe(0);
  });
});

describe("the connected drives' latest verifications", () => {
  function setup() {
    let now = 0;
    const asked: string[][] = [];
    let answer: Map<string, LatestScan> | Error = new Map([["a", { scannedAt: null, fileCount: 1, verificationStatus: "mismatch" }]]);
    let changed = 0;
    const v = new LatestVerifications(
      () => void changed++,
      async (ids) => {
        asked.push(ids);
        if (answer instanceof Error) throw answer;
        return answer;
      },
      () => now,
    );
    const settle = () => new Promise((r) => setTimeout(r, 0));
    return {
      v,
      asked,
      settle,
      setAnswer: (a: typeof answer) => void (answer = a),
      advance: (ms: number) => void (now += ms),
      changes: () => changed,
    };
  }

  it("reads when the records change, when stale and when old, and keeps what it knew through a failed read", async () => {
    const t = setup();
    t.v.follow(["a", "b"]);
    await t.settle();
    expect(t.v.of("a")).toBe("mismatch");
    expect(t.v.of("b")).toBeNull();
    expect(t.changes()).toBe(1);

    t.v.follow(["a", "b"]);
    expect(t.asked.length).toBe(1);
    t.v.stale();
    expect(t.asked.length).toBe(2);
    t.advance(LATEST_FRESH_MS);
    t.v.follow(["a", "b"]);
    expect(t.asked.length).toBe(3);
    await t.settle();

    t.setAnswer(new Error("offline"));
    t.v.follow(["a"]);
    await t.settle();
    expect(t.asked.at(-1)).toEqual(["a"]);
    expect(t.v.of("a")).toBe("mismatch");
  });
});
