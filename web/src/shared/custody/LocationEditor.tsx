// The location editor: a location's name, type, address and photo with its crop, saved for the
// person or the team (a sheet over the drive page, a form on the Connections page).
import { useEffect, useRef, useState } from "react";
import {
  clampScale,
  coverScale,
  createLocation,
  CROP_SIZE,
  deleteLocation,
  emptyLocationForm,
  formOf,
  MAX_SCALE,
  MIN_SCALE,
  saveLocation,
  stepScale,
  uploadLocationPhoto,
  wheelScale,
  type LocationForm,
  type LocationRecord,
} from "./locations";
import { errorText } from "../shell";
import { useConfirm } from "./common";
import { Dialog } from "../ui";

export function LocationEditor({
  location,
  userId,
  teamId,
  fromDrivePage = false,
  heading = true,
  onDone,
}: {
  location: LocationRecord | null;
  userId: string;
  teamId: string | null;
  fromDrivePage?: boolean;
  /** Its own heading (off inside a dialog, whose title says it). */
  heading?: boolean;
  onDone: (saved: { id: string; name: string } | null, deletedId?: string) => void;
}) {
  const [form, setForm] = useState<LocationForm>(() => (location ? formOf(location) : emptyLocationForm()));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [crop, setCrop] = useState<HTMLImageElement | null>(null);
  const [uploading, setUploading] = useState(false);
  const [dialog, confirm] = useConfirm();
  const file = useRef<HTMLInputElement>(null);
  const set = (k: keyof LocationForm) => (e: React.ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) =>
    setForm({ ...form, [k]: e.target.value });
  const submit = async () => {
    if (form.name.trim() === "") return setError("Give the location a name.");
    setBusy(true);
    setError(null);
    try {
      if (location) {
        await saveLocation(location.id, form);
        onDone({ id: location.id, name: form.name.trim() });
      } else {
        const made = await createLocation(form, userId, teamId);
        onDone({ id: made.id, name: made.name });
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    if (!location) return;
    if (!(await confirm("Delete location", `Delete “${location.name}”? Drives there will be left with no location.`, "Delete"))) return;
    try {
      await deleteLocation(location.id);
      onDone(null, location.id);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const pick = (f: File | undefined) => {
    if (!f) return;
    const img = new Image();
    img.onload = () => setCrop(img);
    img.src = URL.createObjectURL(f);
  };
  const field = (label: string, k: keyof LocationForm, placeholder?: string) => (
    <label className="cu-field" key={k}>
      {label}
      <input value={(form[k] as string) ?? ""} placeholder={placeholder} onChange={set(k)} aria-label={label} />
    </label>
  );
  return (
    <form
      className="cu-loc-editor"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      {heading && <h2>{location ? "Edit location" : "New location"}</h2>}
      {!location && <p className="cu-muted">Adding to {teamId ? "this team" : "Personal"}</p>}
      <div className="cu-photo-row">
        <button
          type="button"
          className="cu-photo"
          title={form.profile_photo_url ? "Change photo" : "Add a photo"}
          onClick={() => file.current?.click()}
        >
          {form.profile_photo_url ? <img src={form.profile_photo_url} alt="" /> : <span>📍</span>}
        </button>
        <button type="button" className="cu-link" onClick={() => file.current?.click()}>
          {uploading ? "Uploading…" : form.profile_photo_url ? "Change" : "Add photo"}
        </button>
        <input ref={file} type="file" accept="image/*" hidden aria-label="Photo file" onChange={(e) => pick(e.target.files?.[0])} />
      </div>
      {field("Name", "name", "e.g. Edit bay, Acme Corp, John's desk")}
      {field("Contact", "contact_name")}
      {field("Email", "email")}
      {field("Phone", "phone")}
      {field("Address", "address_line1", "Street")}
      {field("Address line 2", "address_line2")}
      {field("City", "city")}
      {field("State", "state")}
      {field("ZIP", "zip")}
      {field("Country", "country")}
      <label className="cu-field">
        Notes
        <textarea value={form.notes} onChange={set("notes")} aria-label="Notes" />
      </label>
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      <div className="cu-buttons">
        {fromDrivePage && location && (
          <button type="button" className="danger" onClick={() => void remove()}>
            Delete location
          </button>
        )}
        <button type="button" onClick={() => onDone(null)}>
          Cancel
        </button>
        <button type="submit" className="primary" disabled={busy}>
          {busy ? "Saving…" : location ? "Save changes" : "Create location"}
        </button>
      </div>
      {crop && (
        <CropView
          image={crop}
          onCancel={() => setCrop(null)}
          onUse={async (canvas) => {
            setUploading(true);
            try {
              const blob = await new Promise<Blob | null>((r) => canvas.toBlob(r, "image/jpeg", 0.9));
              if (!blob) throw new Error("Canvas empty");
              const url = await uploadLocationPhoto(userId, blob);
              setForm((f) => ({ ...f, profile_photo_url: url }));
              setCrop(null);
            } catch (e) {
              setError(errorText(e));
            } finally {
              setUploading(false);
            }
          }}
          uploading={uploading}
        />
      )}
      {dialog}
    </form>
  );
}

function CropView({
  image,
  onCancel,
  onUse,
  uploading,
}: {
  image: HTMLImageElement;
  onCancel: () => void;
  onUse: (c: HTMLCanvasElement) => void;
  uploading: boolean;
}) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [scale, setScale] = useState(() => clampScale(coverScale(image.naturalWidth, image.naturalHeight)));
  const [offset, setOffset] = useState({ x: 0, y: 0 });
  const drag = useRef<{ x: number; y: number } | null>(null);
  useEffect(() => {
    const c = canvas.current?.getContext("2d");
    if (!c) return;
    c.clearRect(0, 0, CROP_SIZE, CROP_SIZE);
    c.save();
    c.beginPath();
    c.arc(CROP_SIZE / 2, CROP_SIZE / 2, CROP_SIZE / 2, 0, Math.PI * 2);
    c.clip();
    const w = image.naturalWidth * scale,
      h = image.naturalHeight * scale;
    c.drawImage(image, (CROP_SIZE - w) / 2 + offset.x, (CROP_SIZE - h) / 2 + offset.y, w, h);
    c.restore();
  }, [image, scale, offset]);
  return (
    <Dialog
      open
      onOpenChange={(o) => {
        if (!o) onCancel();
      }}
      title="Position the photo"
      width={420}
      noClose
      className="cu-sheet-small"
    >
      <canvas
        ref={canvas}
        width={CROP_SIZE}
        height={CROP_SIZE}
        data-testid="crop-canvas"
        onPointerDown={(e) => {
          drag.current = { x: e.clientX - offset.x, y: e.clientY - offset.y };
        }}
        onPointerMove={(e) => {
          if (drag.current) setOffset({ x: e.clientX - drag.current.x, y: e.clientY - drag.current.y });
        }}
        onPointerUp={() => {
          drag.current = null;
        }}
        onWheel={(e) => setScale((s) => wheelScale(s, e.deltaY))}
      />
      <div>
        <button type="button" onClick={() => setScale((s) => stepScale(s, -1))}>
          Zoom out
        </button>
        <input
          type="range"
          min={MIN_SCALE}
          max={MAX_SCALE}
          step={0.05}
          value={scale}
          onChange={(e) => setScale(clampScale(Number(e.target.value)))}
          aria-label="Zoom"
        />
        <button type="button" onClick={() => setScale((s) => stepScale(s, 1))}>
          Zoom in
        </button>
      </div>
      <p className="cu-muted">Drag to reposition, scroll or use the slider to zoom.</p>
      <div className="cu-buttons">
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="primary" disabled={uploading} onClick={() => canvas.current && onUse(canvas.current)}>
          {uploading ? "Uploading…" : "Use photo"}
        </button>
      </div>
    </Dialog>
  );
}
