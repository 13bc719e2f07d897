// The popover's offer to report a crash the agent found since the last one the user dealt with.
import { useEffect, useState } from "react";
import { invoke } from "../../shared/shell";
import { findPendingCrash, handCrashToReport, markCrashSeen, type PendingCrash } from "../../shared/reports/handover";
import { CRASH_TITLE } from "../../shared/reports/problem";
import { registerBodySection } from "../frame/slots";
import { TriangleAlert } from "lucide-react";
import { Button } from "../../shared/ui";

export function CrashBanner() {
  const [crash, setCrash] = useState<PendingCrash | null>(null);
  useEffect(() => {
    let gone = false;
    void findPendingCrash().then((c) => !gone && setCrash(c));
    return () => {
      gone = true;
    };
  }, []);
  if (!crash) return null;
  return (
    <div className="pop-crash" role="alert" data-testid="crash-banner">
      <div className="pop-crash-title">
        <TriangleAlert size={15} aria-hidden="true" />
        {CRASH_TITLE}
      </div>
      <div className="pop-crash-time">{new Date(crash.at).toLocaleString()}</div>
      <div className="pop-crash-buttons">
        <Button
          size="sm"
          variant="quiet"
          onClick={() => {
            markCrashSeen(crash);
            setCrash(null);
          }}
        >
          Don't Send
        </Button>
        <Button
          size="sm"
          variant="primary"
          onClick={() => {
            handCrashToReport(crash);
            setCrash(null);
            invoke("open_library", { route: "/report?crash=1" }).catch(() => {});
          }}
        >
          Send Report
        </Button>
      </div>
    </div>
  );
}

export function registerCrashBanner(): void {
  registerBodySection("unexpectedQuit", CrashBanner);
}
