// The capture panel's look groups: one card per group (its clips by folder and file type, its
// look and squeeze), the default group last for every clip no other group takes.
import type { ClipCandidate } from "../../shared/capture/clips";
import type { LookGroup } from "../../shared/capture/groups";
import { clipChoices, clipsOfGroup } from "../../shared/capture/preview";
import { GroupLook } from "../../shared/looks/LookControls";

const plural = (n: number, one: string) => n.toLocaleString() + " " + one + (n === 1 ? "" : "s");
export const folderLabel = (dir: string) => (dir === "" ? "Top level" : dir.slice(dir.indexOf("/") + 1) || dir);

export function newGroup(groups: readonly LookGroup[]): LookGroup {
  return {
    lutPath: "",
    colorMode: "direct",
    squeeze: "auto",
    scope: { kind: "filter", folders: [], extensions: [] },
    isDefault: false,
    name: "Group " + groups.length,
  };
}

export function GroupEditor(p: {
  groups: LookGroup[];
  clips: readonly ClipCandidate[];
  editing: number;
  onEdit: (i: number) => void;
  onChange: (groups: LookGroup[]) => void;
}) {
  const { groups, clips } = p;
  const choices = clipChoices(clips);
  const counts = groups.map((_, i) => clipsOfGroup(groups, i, clips).length);
  const othersOwn = counts.some((n, i) => n > 0 && !groups[i].isDefault);
  const put = (i: number, g: LookGroup) => p.onChange(groups.map((x, k) => (k === i ? g : x)));
  const add = () => {
    const list = [...groups.slice(0, -1), newGroup(groups), groups[groups.length - 1]];
    p.onChange(list);
    p.onEdit(list.length - 2);
  };
  const remove = (i: number) => {
    p.onChange(groups.filter((_, k) => k !== i));
    p.onEdit(groups.length - 2);
  };
  const toggle = (i: number, field: "folders" | "extensions", value: string) => {
    const g = groups[i];
    const now = g.scope[field] ?? [];
    const next = now.includes(value) ? now.filter((v) => v !== value) : [...now, value];
    put(i, { ...g, scope: { ...g.scope, kind: "filter", [field]: next } });
  };
  return (
    <div className="lib-look-groups">
      <div className="lib-look-groups-list" role="list" aria-label="Look groups">
        {groups.map((g, i) => (
          <div
            key={i}
            role="listitem"
            className={"lib-look-group" + (i === p.editing ? " editing" : "")}
            aria-label={g.isDefault ? "Default group" : g.name || "Group " + (i + 1)}
            onFocusCapture={() => i !== p.editing && p.onEdit(i)}
          >
            <div className="lib-look-group-head">
              {g.isDefault ? (
                <strong>{othersOwn ? "All other clips" : "All clips"}</strong>
              ) : (
                <input aria-label="Group name" value={g.name ?? ""} onChange={(e) => put(i, { ...g, name: e.target.value })} />
              )}
              <span className="lib-look-group-count">{plural(counts[i], "clip")}</span>
              {!g.isDefault && (
                <button type="button" onClick={() => remove(i)}>
                  Remove group
                </button>
              )}
            </div>
            {!g.isDefault && (
              <>
                <fieldset className="lib-look-group-folders">
                  <legend>Folders</legend>
                  {choices.folders.map((f) => (
                    <label key={f}>
                      <input type="checkbox" checked={(g.scope.folders ?? []).includes(f)} onChange={() => toggle(i, "folders", f)} />{" "}
                      {folderLabel(f)}
                    </label>
                  ))}
                </fieldset>
                <div role="group" aria-label="File types" className="lib-look-group-types">
                  File types{" "}
                  {choices.extensions.map((x) => (
                    <button
                      key={x}
                      type="button"
                      aria-pressed={(g.scope.extensions ?? []).includes(x)}
                      onClick={() => toggle(i, "extensions", x)}
                    >
                      .{x}
                    </button>
                  ))}
                </div>
              </>
            )}
            <GroupLook group={g} onChange={(n) => put(i, n)} />
            {!g.isDefault && (
              <label title="Use this group's squeeze even where a clip declares its own">
                <input
                  type="checkbox"
                  checked={g.overrideDeclared === true}
                  onChange={(e) => put(i, { ...g, overrideDeclared: e.target.checked })}
                />{" "}
                Override the clips' own squeeze
              </label>
            )}
          </div>
        ))}
      </div>
      <button type="button" onClick={add}>
        + Add a group
      </button>
    </div>
  );
}
