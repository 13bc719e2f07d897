import { useEffect, useState } from "react";
import { measureFor, watchRunMeasure } from "./broadcast";
import type { RunMeasure } from "./model";

/** The run measure as the library sees it; with a drive id, only that drive's run. */
export function useRunMeasure(driveId?: string): RunMeasure | null {
  const [m, setM] = useState<RunMeasure | null>(null);
  useEffect(() => watchRunMeasure(setM), []);
  return measureFor(driveId, m);
}
