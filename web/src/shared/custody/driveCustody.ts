// One drive's custody as the drive page's views read it: its current custody and newest loan,
// reloaded on every custody event, and the states the buttons are offered by.
import { useQuery } from "@tanstack/react-query";
import { driveCustodyKey, fetchDriveCustody, type CustodySummary } from "./chain";
import { newestLoan } from "./loans";
import type { DriveRecord } from "../drives/records";
import { CUSTODY_EVENTS, useReloadOn } from "./common";

export const loanKey = (driveId: string) => ["loan", driveId] as const;

export function useDriveCustody(driveId: string) {
  useReloadOn(CUSTODY_EVENTS, [driveCustodyKey([driveId]), loanKey(driveId)]);
  const custody = useQuery({
    queryKey: driveCustodyKey([driveId]),
    queryFn: () =>
      fetchDriveCustody([driveId])
        .then((m) => m.get(driveId) ?? null)
        .catch(() => null),
  });
  const loan = useQuery({ queryKey: loanKey(driveId), queryFn: () => newestLoan(driveId).catch(() => null) });
  return { custody: custody.data ?? null, loan: loan.data ?? null, ready: custody.isFetched && loan.isFetched };
}

const LENT = new Set(["connection_loan", "contact_loan", "team_member"]);
export const isLentOut = (r: DriveRecord, c: CustodySummary | null) => !r.borrowed && !!c && LENT.has(c.custodyType);
export const isAtRest = (r: DriveRecord, c: CustodySummary | null) => !r.borrowed && (!c || c.custodyType === "owner");
export const driveName = (r: DriveRecord) => r.label || r.drive_crag_id || "Drive";
