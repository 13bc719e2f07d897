// The clip map of the file details: a map image of where the clip was shot (rendered by the
// agent's `map_snapshot`), the track or pin drawn over it, the altitude profile of a track and
// the figure rows, with "Open in Maps".
import { useEffect, useRef, useState } from "react";
import { invoke } from "../../shared/shell";
import { openInBrowser } from "../../shared/frame/site";
import {
  altitudeProfile,
  type ClipLocation,
  locationRows,
  mapRect,
  mapSize,
  mapsLink,
  placeInImage,
  requestId,
  trackPath,
} from "./location";

function prefersDark(): boolean {
  try {
    return typeof matchMedia !== "function" || matchMedia("(prefers-color-scheme: dark)").matches;
  } catch {
    return true;
  }
}

export function ClipMap({ location, name }: { location: ClipLocation; name: string }) {
  const box = useRef<HTMLDivElement>(null);
  const [boxWidth, setBoxWidth] = useState(308);
  const [dark] = useState(prefersDark);
  const [shown, setShown] = useState<{ id: string; src: string | null } | null>(null);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    setBoxWidth(el.clientWidth || 308);
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => setBoxWidth(el.clientWidth || 308));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const { width, height } = mapSize(boxWidth);
  const rect = mapRect(location, width, height);
  const id = requestId(rect, width, dark);
  const current = useRef(id);
  current.current = id;
  useEffect(() => {
    let live = true;
    invoke<string>("map_snapshot", { ...rect, width, height, dark }).then(
      (b64) => live && current.current === id && setShown({ id, src: b64 ? "data:image/png;base64," + b64 : null }),
      () => live && current.current === id && setShown({ id, src: null }),
    );
    return () => {
      live = false;
    };
    // the request's identity covers the rectangle, the size and the appearance
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the request's identity covers the rectangle, the size and the appearance
  }, [id]);
  const image = shown && shown.id === id ? shown.src : undefined;
  const unavailable = image === null;
  const profile = location.kind === "track" ? altitudeProfile(location.points) : null;
  return (
    <div className="lib-clip-map" data-testid="clip-map">
      <div className="lib-clip-map-box" ref={box} style={{ position: "relative", aspectRatio: `${width} / ${height}` }}>
        {image && <img src={image} alt="" style={{ position: "absolute", inset: 0, width: "100%", height: "100%" }} />}
        <svg
          viewBox={`0 0 ${width} ${height}`}
          style={{ position: "absolute", inset: 0, width: "100%", height: "100%" }}
          role="img"
          aria-label={location.kind === "track" ? "Path on a map" : "Pin on a map"}
        >
          {location.kind === "track"
            ? (() => {
                const s = placeInImage(location.start[0], location.start[1], rect, width, height);
                const e = placeInImage(location.end[0], location.end[1], rect, width, height);
                return (
                  <>
                    <path
                      d={trackPath(location.points, rect, width, height)}
                      fill="none"
                      stroke="#38bdf8"
                      strokeWidth={3}
                      strokeLinejoin="round"
                    />
                    <circle cx={s.x} cy={s.y} r={4.5} fill="#4ade80" />
                    <circle cx={e.x} cy={e.y} r={5} fill="#f87171" />
                  </>
                );
              })()
            : (() => {
                const p = placeInImage(location.lat, location.lon, rect, width, height);
                return (
                  <>
                    <circle cx={p.x} cy={p.y} r={14} fill="rgba(56,189,248,0.25)" />
                    <circle cx={p.x} cy={p.y} r={5.5} fill="#38bdf8" stroke="#fff" strokeWidth={1.5} />
                  </>
                );
              })()}
        </svg>
      </div>
      {profile && (
        <svg
          className="lib-clip-map-profile"
          viewBox="0 0 300 34"
          preserveAspectRatio="none"
          role="img"
          aria-label="Altitude over the clip"
          style={{ width: "100%", height: 34 }}
        >
          <path d={profile.area} fill="rgba(56,189,248,0.2)" />
          <path d={profile.line} fill="none" stroke="#38bdf8" strokeWidth={1.5} />
        </svg>
      )}
      <dl className="lib-info-rows">
        {locationRows(location).map(([k, v]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
      <button
        type="button"
        title={unavailable ? "Map unavailable" : undefined}
        onClick={() => void openInBrowser(mapsLink(location, name))}
      >
        Open in Maps
      </button>
    </div>
  );
}
