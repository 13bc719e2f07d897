// Re-renders its component once a minute, so relative times ("5 min ago") stay true.
import { useEffect, useState } from "react";

export const TICK_MS = 30_000;

/** The current time, refreshed every 30 s while the component is mounted. */
export function useMinuteTick(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), TICK_MS);
    return () => clearInterval(t);
  }, []);
  return now;
}
