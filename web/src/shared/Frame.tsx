import { useEffect, useState } from "react";
import { errorText, invoke } from "./shell";

// The least frame a window shows: its title and the agent's version as the shell reports it.
export function Frame({ title, testId }: { title: string; testId: string }) {
  const [version, setVersion] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    invoke<string>("plugin:app|version")
      .then(setVersion)
      .catch((e) => setError(errorText(e)));
  }, []);
  return (
    <main data-testid={testId}>
      <h1>{title}</h1>
      {version && <p data-testid="version">{version}</p>}
      {error && <p className="error">{error}</p>}
    </main>
  );
}
