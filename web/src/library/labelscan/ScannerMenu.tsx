// The scanner's menu: Check Out, Check In, View Drive, each opening the scanner with the route
// to return to. Shown in the title bar, and as a pill in the label designer's header.
import { ScanQrCode } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { buildHash, parseHash, resolveRoute } from "../frame/router";

const ITEMS = [
  ["Check Out", "checkout"],
  ["Check In", "checkin"],
  ["View Drive", "view"],
] as const;

/** The scanner route of a mode, returning to the current route (a scanner route passes its own on). */
export function scannerHash(mode: string, current: string): string {
  const h = current.replace(/^#?\/?/, "");
  const route = resolveRoute(parseHash(current));
  const from = h === "" ? undefined : route.view === "scan" ? route.from : current;
  return buildHash(["scan", mode], { from });
}

export function ScannerMenu({ pill = false }: { pill?: boolean }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const close = () => setOpen(false);
    const outside = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) close();
    };
    const esc = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    document.addEventListener("mousedown", outside);
    document.addEventListener("keydown", esc);
    window.addEventListener("resize", close);
    return () => {
      document.removeEventListener("mousedown", outside);
      document.removeEventListener("keydown", esc);
      window.removeEventListener("resize", close);
    };
  }, [open]);
  return (
    <div className="scan-menu" ref={box}>
      <button
        type="button"
        className={pill ? "scan-pill" : "scan-menu-btn ui-iconbtn"}
        aria-label="QR Scanner"
        title="QR Scanner — check drives out, in, or look one up"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        {pill ? "QR Scanner" : <ScanQrCode size={16} aria-hidden="true" />}
      </button>
      {open && (
        <div role="menu" className="scan-menu-list">
          {ITEMS.map(([label, mode]) => (
            <button
              key={mode}
              type="button"
              role="menuitem"
              onClick={() => {
                setOpen(false);
                window.location.hash = scannerHash(mode, window.location.hash);
              }}
            >
              {label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
