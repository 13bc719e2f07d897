// The library's one-time question about cloud stills: shown as soon as a question for the
// signed-in user is stored (in this window or the other one) and when the window starts with one.
// A click outside hides it and keeps the question; a button answers it.
import { useEffect, useState } from "react";
import { useUserId } from "./data";
import { answerSyncQuestion, onSyncQuestion, readSyncQuestion, type SyncQuestion } from "../../shared/stills";

export function SyncQuestionDialog() {
  const userId = useUserId();
  const [question, setQuestion] = useState<SyncQuestion | null>(null);
  useEffect(() => {
    setQuestion(readSyncQuestion(userId));
    return onSyncQuestion(() => setQuestion(readSyncQuestion(userId)));
  }, [userId]);
  if (!question) return null;
  const answer = (sync: boolean) => {
    setQuestion(null);
    void answerSyncQuestion(question, sync);
  };
  return (
    <div className="set-dialog-scrim" onMouseDown={(e) => e.target === e.currentTarget && setQuestion(null)}>
      <div className="set-dialog" role="dialog" aria-label="Sync stills to your account?">
        <h2>Sync stills to your account?</h2>
        <div className="set-desc">
          {question.driveName} · {question.frames.toLocaleString()} still{question.frames === 1 ? "" : "s"}
        </div>
        <p>Uploads small copies so you can see them on the web.</p>
        <p>Your footage stays on this Mac.</p>
        <div className="set-row">
          <button type="button" className="set-button" onClick={() => answer(false)}>
            Keep local
          </button>
          <button type="button" className="set-button" onClick={() => answer(true)}>
            Sync
          </button>
        </div>
      </div>
    </div>
  );
}
