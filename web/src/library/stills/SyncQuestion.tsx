// The library's one-time question about cloud stills: shown as soon as a question for the
// signed-in user is stored (in this window or the other one) and when the window starts with one.
// A click outside or Escape hides it and keeps the question; a button answers it.
import { useEffect, useState } from "react";
import { useUserId } from "./data";
import { Button, Dialog } from "../../shared/ui";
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
    <Dialog
      open
      onOpenChange={(o) => !o && setQuestion(null)}
      title="Sync stills to your account?"
      description={
        <>
          {question.driveName} · {question.frames.toLocaleString()} still{question.frames === 1 ? "" : "s"}
        </>
      }
      footer={
        <>
          <Button onClick={() => answer(false)}>Keep local</Button>
          <Button variant="primary" onClick={() => answer(true)}>
            Sync
          </Button>
        </>
      }
    >
      <p>Uploads small copies so you can see them on the web.</p>
      <p>Your footage stays on this Mac.</p>
    </Dialog>
  );
}
