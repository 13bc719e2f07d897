// The look controls: the LUT picker with its import, the "This LUT expects" panel, a group's
// look in the capture panel, and the settings list of saved LUTs.
import { useEffect, useState } from "react";
import type { ColorMode, LookGroup } from "../capture/groups";
import {
  baseName,
  builtinLinearWarning,
  builtinLuts,
  directLook,
  IMPORT_VALUE,
  importFlow,
  linearLook,
  loadSaved,
  lookName,
  mismatchNote,
  pickerOptions,
  removeSaved,
  removeSavedAndFile,
  resolvePick,
  SOURCE_SPACES,
  type BuiltinLut,
  type Look,
  type SavedLook,
} from "./looks";
import { SQUEEZES } from "../capture/groups";

export function useLooks() {
  const [saved, setSaved] = useState<SavedLook[]>(() => loadSaved());
  const [builtins, setBuiltins] = useState<BuiltinLut[]>([]);
  useEffect(() => {
    void builtinLuts().then(setBuiltins);
  }, []);
  return { saved, setSaved, builtins };
}

export function LutPicker(p: {
  current: string;
  saved: SavedLook[];
  builtins: BuiltinLut[];
  onPick: (l: Look) => void;
  onImport: () => void;
  onRemove?: (s: SavedLook) => void;
}) {
  const o = pickerOptions(p.current, p.saved, p.builtins);
  const savedHit = p.saved.find((s) => s.path === p.current);
  return (
    <span className="lut-picker">
      <select
        aria-label="LUT"
        title={p.current || "None"}
        value={p.current}
        onChange={(e) => (e.target.value === IMPORT_VALUE ? p.onImport() : p.onPick(resolvePick(e.target.value, p.saved, p.builtins)))}
      >
        {o.head.map((x) => (
          <option key={x.value} value={x.value}>
            {x.label}
          </option>
        ))}
        {o.builtIn.length > 0 && (
          <optgroup label="Built-in">
            {o.builtIn.map((x) => (
              <option key={x.value} value={x.value}>
                {x.label}
              </option>
            ))}
          </optgroup>
        )}
        {o.saved.length > 0 && (
          <optgroup label="Saved">
            {o.saved.map((x) => (
              <option key={x.value} value={x.value}>
                {x.label}
              </option>
            ))}
          </optgroup>
        )}
        {o.tail.map((x) => (
          <option key={x.value} value={x.value}>
            {x.label}
          </option>
        ))}
      </select>
      {p.onRemove && savedHit && (
        <button
          type="button"
          aria-label="Remove this LUT from the list"
          onClick={() => p.onRemove!(savedHit)}
          title={"Remove “" + lookName(savedHit.name) + "” from the LUT list (the .cube file stays on disk)"}
        >
          ✕
        </button>
      )}
    </span>
  );
}

export function ExpectsPanel(p: { look: Look; builtins: BuiltinLut[]; cameras?: (string | null)[]; onChange: (l: Look) => void }) {
  const { look } = p;
  if (!look.lutPath) return null;
  const builtin = p.builtins.find((b) => b.path === look.lutPath);
  if (builtin) {
    if (look.colorMode !== "direct") return <p className="warn">{builtinLinearWarning(look.sourceColorSpace)}</p>;
    const note = p.cameras ? mismatchNote(builtin, p.cameras) : null;
    return note ? <p className="warn">{note}</p> : null;
  }
  const linear = look.colorMode !== "direct";
  const set = (colorMode: ColorMode) => p.onChange({ ...look, colorMode, sourceColorSpace: look.sourceColorSpace ?? SOURCE_SPACES[0] });
  return (
    <div className="lut-expects">
      <div>
        This LUT expects
        <button
          type="button"
          aria-pressed={!linear}
          onClick={() => p.onChange(directLook(look))}
          title="Bake the LUT on the decoded values as-is. Correct for a Log→Rec.709 conversion LUT, which is most of them."
        >
          Log, as shot
        </button>
        <button
          type="button"
          aria-pressed={linear}
          onClick={() => p.onChange(linearLook(look))}
          title="Linearise the footage before the LUT. Only for a LUT authored to take linear input."
        >
          Linear
        </button>
      </div>
      {linear && (
        <>
          <label>
            Linearise from{" "}
            <select
              value={look.sourceColorSpace ?? SOURCE_SPACES[0]}
              onChange={(e) => p.onChange({ ...look, sourceColorSpace: e.target.value })}
            >
              {SOURCE_SPACES.map((s) => (
                <option key={s} value={s}>
                  {s}
                </option>
              ))}
            </select>
          </label>
          <div>
            Linear in
            <button
              type="button"
              aria-pressed={look.colorMode === "input-aware-rec709"}
              onClick={() => set("input-aware-rec709")}
              title="Convert the camera's primaries to Rec.709 after linearising. For a LUT authored against a standard working space — most linear LUTs in a Rec.709 finish."
            >
              Rec.709
            </button>
            <button
              type="button"
              aria-pressed={look.colorMode === "input-aware"}
              onClick={() => set("input-aware")}
              title="Leave the picture in the camera's own primaries. For a LUT that expects this camera's linear input, such as an ACES-style IDT."
            >
              Camera gamut
            </button>
          </div>
        </>
      )}
    </div>
  );
}

/** A group's look in the capture panel: LUT, how it is applied, and the squeeze. */
export function GroupLook({ group, onChange }: { group: LookGroup; onChange: (g: LookGroup) => void }) {
  const { saved, setSaved, builtins } = useLooks();
  const look: Look = {
    lutPath: group.lutPath,
    colorMode: group.colorMode,
    ...(group.sourceColorSpace ? { sourceColorSpace: group.sourceColorSpace } : {}),
  };
  const apply = (l: Look) => onChange({ ...group, lutPath: l.lutPath, colorMode: l.colorMode, sourceColorSpace: l.sourceColorSpace });
  const onImport = async () => {
    const a = await importFlow();
    setSaved(a.saved);
    if (a.firstPath) onChange({ ...group, lutPath: a.firstPath });
  };
  const onRemove = (s: SavedLook) => {
    setSaved(removeSaved(s.path));
    if (group.lutPath === s.path) onChange({ ...group, lutPath: "", colorMode: "direct", sourceColorSpace: undefined });
  };
  return (
    <div className="lib-group-look">
      <LutPicker
        current={group.lutPath}
        saved={saved}
        builtins={builtins}
        onPick={apply}
        onImport={() => void onImport()}
        onRemove={onRemove}
      />
      <ExpectsPanel look={look} builtins={builtins} onChange={apply} />
      <div role="group" aria-label="Squeeze">
        <button type="button" aria-pressed={(group.squeeze ?? "auto") === "auto"} onClick={() => onChange({ ...group, squeeze: "auto" })}>
          Auto
        </button>
        {SQUEEZES.map((s) => (
          <button key={s} type="button" aria-pressed={group.squeeze === s} onClick={() => onChange({ ...group, squeeze: s })}>
            {s}×
          </button>
        ))}
      </div>
    </div>
  );
}

/** The rows of the settings page's "LUTs" group, one per saved look. Remove takes the entry with
 *  that library path out of the list and deletes the library copy; `onChange` hears the new list. */
export function LutSettingsList({ onChange }: { onChange?: (list: SavedLook[]) => void }) {
  const [saved, setSaved] = useState<SavedLook[]>(() => loadSaved());
  if (saved.length === 0) return null;
  const remove = (path: string) =>
    void removeSavedAndFile(path).then((list) => {
      setSaved(list);
      onChange?.(list);
    });
  return (
    <>
      {saved.map((s) => {
        const where = s.sourcePath || s.path;
        return (
          <div key={s.path} className="set-row" data-testid="lut-row">
            <span className="set-label">
              {lookName(s.name)}
              <span className="set-desc" title={where}>
                {where}
              </span>
            </span>
            <button
              type="button"
              className="set-button"
              title={"Remove " + baseName(s.path) + ". Your original .cube is untouched."}
              onClick={() => remove(s.path)}
            >
              Remove
            </button>
          </div>
        );
      })}
    </>
  );
}
