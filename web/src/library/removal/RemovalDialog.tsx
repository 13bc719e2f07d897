// The removal dialog of the settings page: what a removal deletes and frees, the choices, the
// removal itself, what was left in place, then sign-out on this Mac and quit.
import { useEffect, useRef, useState } from "react";
import { loginItemEnabled, setLoginItem } from "../../shared/account/loginItem";
import { formatSize } from "../../shared/frame/size";
import { blockedByLabel, onTaskChannelChange, taskChannelHolder } from "../../shared/scans/channel";
import { errorText, invoke } from "../../shared/shell";
import { freedBytes, libraryBoxLabel, pendingTexts, quitAfterRemoval, type UninstallReport, type UninstallSurvey } from "./removal";

const COUNTDOWN_S = 4;

function useTaskLock(): string | null {
  const read = () => (taskChannelHolder() !== null ? blockedByLabel() : null);
  const [label, setLabel] = useState<string | null>(read);
  useEffect(() => onTaskChannelChange(() => setLabel(read())), []);
  return label;
}

export function RemovalDialog({ onClose }: { onClose: () => void }) {
  const [survey, setSurvey] = useState<UninstallSurvey | null>(null);
  const [deleteLibrary, setDeleteLibrary] = useState(false);
  const [discard, setDiscard] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [report, setReport] = useState<UninstallReport | null>(null);
  const [countdown, setCountdown] = useState<number | null>(null);
  const quitting = useRef(false);
  const task = useTaskLock();

  useEffect(() => {
    let gone = false;
    invoke<UninstallSurvey>("uninstall_survey").then(
      (s) => !gone && setSurvey(s),
      (e) => !gone && setError(errorText(e)),
    );
    return () => {
      gone = true;
    };
  }, []);

  const quit = () => {
    if (quitting.current) return;
    quitting.current = true;
    setCountdown((c) => (c === null ? null : 0));
    void quitAfterRemoval();
  };

  useEffect(() => {
    if (!report || report.failed.length > 0) return;
    setCountdown(COUNTDOWN_S);
    const timer = setInterval(() => {
      setCountdown((c) => (c === null ? null : Math.max(0, c - 1)));
    }, 1000);
    return () => clearInterval(timer);
  }, [report]);

  useEffect(() => {
    if (countdown === 0) quit();
  }, [countdown]);

  const remove = async () => {
    if (!survey) return;
    setRemoving(true);
    setError(null);
    // Start at login is put back as it was when the removal does not go ahead.
    const wasOn = await loginItemEnabled();
    await setLoginItem(false).catch(() => {});
    try {
      const r = await invoke<UninstallReport>("perform_uninstall", { deleteThumbnails: deleteLibrary, forcePending: discard });
      setReport(r);
    } catch (e) {
      if (wasOn) await setLoginItem(true).catch(() => {});
      setError(errorText(e));
    } finally {
      setRemoving(false);
    }
  };

  if (report) {
    const state =
      countdown === null
        ? "Fennel Crag is still running. Quit when you've read the list below."
        : countdown > 0
          ? `Quitting in ${countdown}…`
          : "Quitting…";
    return (
      <div className="rm-dialog" data-testid="removal-result">
        <h2>Fennel Crag has been removed</h2>
        <p data-testid="removal-state">{`${report.trashedApp ? "The app is in the Trash." : "Its data is gone. Drag the app to the Trash to finish."} ${state}`}</p>
        {report.failed.length > 0 && (
          <div className="rm-warning" role="alert">
            <strong>Some items were left in place</strong>
            {report.failed.map((f, i) => (
              <div key={i} className="rm-failed">
                {f}
              </div>
            ))}
          </div>
        )}
        <div className="rm-buttons">
          <button type="button" className="set-button" onClick={quit}>
            {countdown !== null && countdown > 0 ? "Quit now" : "Quit"}
          </button>
        </div>
      </div>
    );
  }

  if (!survey) {
    return (
      <div className="rm-dialog" data-testid="removal-dialog">
        <h2>Remove Fennel Crag</h2>
        <p className={error ? "set-error" : undefined}>{error ?? "Looking at what's on this Mac…"}</p>
        <div className="rm-buttons">
          <button type="button" className="set-button" onClick={onClose}>
            Cancel
          </button>
        </div>
      </div>
    );
  }

  const pending = survey.pendingSnapshots > 0 ? pendingTexts(survey.pendingSnapshots) : null;
  const lib = survey.thumbnails;
  return (
    <div className="rm-dialog" data-testid="removal-dialog">
      <h2>Remove Fennel Crag from this Mac</h2>
      <p>
        This deletes the app's data and moves the app to the Trash. It does not touch your drives, your footage, or anything in your Fennel
        Crag account.
      </p>
      {task !== null && (
        <div className="rm-warning" role="alert">
          <strong>{`${task} is still running`}</strong>
          <div>Removing Fennel Crag quits the app, so it will stop where it is and its result will be lost.</div>
        </div>
      )}
      {pending && (
        <div className="rm-warning" role="alert">
          <strong>{pending.title}</strong>
          <div>{pending.line}</div>
          <label className="rm-check">
            <input type="checkbox" checked={discard} onChange={(e) => setDiscard(e.target.checked)} /> {pending.box}
          </label>
        </div>
      )}
      <h3>Always removed</h3>
      <div className="set-group">
        {survey.always
          .filter((i) => i.exists)
          .map((i) => (
            <div className="set-row" key={i.path}>
              <span className="set-label">{i.label}</span>
              <span className="set-value">{formatSize(i.bytes)}</span>
            </div>
          ))}
        {survey.loginItem !== null && (
          <div className="set-row">
            <span className="set-label">Launch-at-login item</span>
            <span className="set-value">would otherwise fail at every login</span>
          </div>
        )}
      </div>
      {lib && (
        <>
          <h3>Your choice</h3>
          <label className="rm-check">
            <input type="checkbox" checked={deleteLibrary} onChange={(e) => setDeleteLibrary(e.target.checked)} /> {libraryBoxLabel(survey)}
          </label>
          {deleteLibrary ? (
            <p className="set-desc">These stills took hours to decode and would have to be generated again.</p>
          ) : (
            <p className="set-desc">
              Kept, so a reinstall picks up where you left off. Delete it if you're done with this Mac.
              {!survey.thumbnailsInsideAppData &&
                ` It stays at ${lib.path}. After reinstalling, point Fennel Crag back at it with Settings → Stills → Use another folder.`}
            </p>
          )}
        </>
      )}
      <p data-testid="removal-frees">{`Frees about ${formatSize(freedBytes(survey, deleteLibrary))}`}</p>
      {error && (
        <div className="set-error" role="alert">
          {error}
        </div>
      )}
      <div className="rm-buttons">
        <button type="button" className="set-button" disabled={removing} onClick={onClose}>
          Cancel
        </button>
        <button
          type="button"
          className="set-button danger"
          disabled={removing || (survey.pendingSnapshots > 0 && !discard)}
          onClick={() => void remove()}
        >
          {removing ? "Removing…" : "Remove and quit"}
        </button>
      </div>
    </div>
  );
}
