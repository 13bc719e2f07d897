// A drive record's art: a small drawing of the kind of medium (an external drive by default, a
// camera card, an LTO tape or a solid-state drive), from the record's chosen art or its kind.

export type ArtShape = "drive" | "card" | "tape" | "ssd";

/** The drawing for a record's art kind (or, without one, its media kind). */
export function artShape(kind: string | null | undefined): ArtShape {
  const k = (kind ?? "").toLowerCase();
  if (k.includes("card")) return "card";
  if (k.includes("tape") || k.includes("lto")) return "tape";
  if (k.includes("ssd") || k.includes("nvme")) return "ssd";
  return "drive";
}

export function DriveArt({ kind }: { kind: string | null | undefined }) {
  const shape = artShape(kind);
  return (
    <svg className={"sv-art sv-art-" + shape} data-art={shape} viewBox="0 0 30 30" aria-hidden="true">
      {shape === "card" ? (
        <>
          <path d="M8 3h11l5 5v19H8z" fill="#1e293b" stroke="#94a3b8" strokeWidth="1.2" />
          <path d="M11 5v4M14 5v4M17 5v4" stroke="#fcd34d" strokeWidth="1.4" />
        </>
      ) : shape === "tape" ? (
        <>
          <rect x="3" y="7" width="24" height="16" rx="2" fill="#1e293b" stroke="#94a3b8" strokeWidth="1.2" />
          <circle cx="11" cy="15" r="3.5" fill="none" stroke="#38bdf8" strokeWidth="1.2" />
          <circle cx="19" cy="15" r="3.5" fill="none" stroke="#38bdf8" strokeWidth="1.2" />
        </>
      ) : shape === "ssd" ? (
        <>
          <rect x="6" y="4" width="18" height="22" rx="3" fill="#1e293b" stroke="#94a3b8" strokeWidth="1.2" />
          <rect x="10" y="9" width="10" height="6" rx="1" fill="#4ade80" opacity="0.8" />
        </>
      ) : (
        <>
          <rect x="4" y="6" width="22" height="18" rx="3" fill="#1e293b" stroke="#94a3b8" strokeWidth="1.2" />
          <circle cx="21" cy="19" r="1.4" fill="#38bdf8" />
          <path d="M8 11h10" stroke="#64748b" strokeWidth="1.2" />
        </>
      )}
    </svg>
  );
}
