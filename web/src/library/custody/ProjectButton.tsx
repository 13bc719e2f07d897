// The drive page's project button: the drive's project among its own context's projects, shown
// on the owning side while the drive is neither lent out nor borrowed.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { hosted, toHostedError } from "../../shared/hosted";
import { PERSONAL, recordContext } from "../../shared/custody/teams";
import { errorText } from "../../shared/shell";
import type { DrivePageProps } from "../drive/slots";
import { useMe } from "../../shared/custody/common";
import { isLentOut, useDriveCustody } from "../../shared/custody/driveCustody";

interface Project {
  id: string;
  name: string;
}

async function contextProjects(teamId: string | null, userId: string): Promise<Project[]> {
  let q = hosted().from("projects").select("id,name");
  q = teamId ? q.eq("team_id", teamId) : q.eq("owner_id", userId).is("team_id", null);
  const { data, error } = await q.order("name");
  if (error) throw toHostedError(error);
  return (data ?? []) as Project[];
}

export function ProjectButton({ record }: DrivePageProps) {
  const me = useMe();
  const client = useQueryClient();
  const { custody, ready } = useDriveCustody(record.id);
  const [open, setOpen] = useState(false);
  const [chosen, setChosen] = useState<string | null | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const ctx = recordContext(record);
  const teamId = ctx === PERSONAL ? null : ctx;
  const projects = useQuery({
    queryKey: ["projectNames", teamId ?? `user:${me?.userId ?? ""}`],
    enabled: !!me,
    queryFn: () => contextProjects(teamId, me!.userId),
  });
  if (!ready || record.borrowed || isLentOut(record, custody)) return null;
  const current = chosen !== undefined ? chosen : record.project_id;
  const name = (projects.data ?? []).find((p) => p.id === current)?.name;
  const choose = async (id: string | null) => {
    const before = current;
    setChosen(id);
    setOpen(false);
    setError(null);
    const { error: e } = await hosted().from("hard_drives").update({ project_id: id }).eq("id", record.id);
    if (e) {
      setChosen(before);
      setError(errorText(toHostedError(e)));
      return;
    }
    record.project_id = id;
    void client.invalidateQueries({ queryKey: ["driveRecords"] });
  };
  return (
    <div className="cu-locbox">
      <button type="button" data-testid="project-button" onClick={() => setOpen(!open)}>
        {current ? (name ?? "Project") : "Set project"}
      </button>
      {error && <span className="error">{error}</span>}
      {open && (
        <div className="cu-menu" role="menu">
          {(projects.data ?? []).length === 0 && <p className="lib-empty">No projects in this context yet.</p>}
          {(projects.data ?? []).map((p) => (
            <button key={p.id} type="button" role="menuitem" onClick={() => void choose(p.id)}>
              {p.name}
            </button>
          ))}
          {current && (
            <button type="button" role="menuitem" onClick={() => void choose(null)}>
              Clear project
            </button>
          )}
        </div>
      )}
    </div>
  );
}
