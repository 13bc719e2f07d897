// The popover page's frame: header, error line, body sections, footer and the quit
// confirmation; the signed-out screen; sizing the window to the content.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { errorText, invoke } from "../../shared/shell";
import { BODY_SECTIONS, bodySection, runRefresh, startMainViewWork, watchPopoverError } from "./slots";
import { measurePopover, resizePopover, SIGNED_OUT_WIDTH } from "./sizing";
import { HardDrive, Power, RefreshCw, Settings, X } from "lucide-react";
import { Button, IconButton } from "../../shared/ui";

const openLibrary = (route: string | null) => invoke("open_library", { route }).catch(() => {});

function QuitConfirm({ onClose }: { onClose: () => void }) {
  const quitRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    invoke("set_popover_pinned", { pinned: true }).catch(() => {});
    quitRef.current?.focus();
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      invoke("set_popover_pinned", { pinned: false }).catch(() => {});
    };
  }, [onClose]);
  return (
    <div className="quit-scrim overlay" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div className="quit-card op" role="alertdialog" aria-labelledby="quit-title" aria-describedby="quit-text">
        <h2 id="quit-title">Quit Fennel Crag?</h2>
        <p id="quit-text">Drives stop being watched and any queued overnight verification will not run until you open it again.</p>
        <div className="quit-actions">
          <Button onClick={onClose}>Cancel</Button>
          <Button variant="destructive" ref={quitRef} onClick={() => void invoke("quit_app").catch(() => {})}>
            Quit
          </Button>
        </div>
      </div>
    </div>
  );
}

function useAutoSize(rootRef: React.RefObject<HTMLDivElement | null>, deps: unknown[]) {
  useLayoutEffect(() => {
    const root = rootRef.current;
    if (!root) return;
    const measure = () => void resizePopover(measurePopover(root));
    measure();
    const ro = new ResizeObserver(measure);
    const watch = () => {
      ro.disconnect();
      for (const el of root.querySelectorAll(".overlay .op, .pop-body > *")) ro.observe(el);
    };
    watch();
    const mo = new MutationObserver(() => {
      watch();
      measure();
    });
    mo.observe(root, { childList: true, subtree: true });
    return () => {
      ro.disconnect();
      mo.disconnect();
    };
  }, deps);
}

export function PopoverFrame() {
  const rootRef = useRef<HTMLDivElement>(null);
  const [refreshing, setRefreshing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [quitOpen, setQuitOpen] = useState(false);
  useAutoSize(rootRef, [error, quitOpen]);
  useEffect(() => startMainViewWork(), []);
  useEffect(() => watchPopoverError(setError), []);

  const refresh = async () => {
    setRefreshing(true);
    try {
      await runRefresh();
      setError(null);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRefreshing(false);
    }
  };

  return (
    <div className="pop" ref={rootRef} data-testid="popover">
      <header className="pop-head">
        <span className="pop-mark" aria-hidden="true">
          <HardDrive size={14} />
        </span>
        <span className="pop-title">Fennel Crag</span>
        <IconButton
          className="pop-icon"
          label="Refresh"
          disabled={refreshing}
          aria-busy={refreshing || undefined}
          onClick={() => void refresh()}
          icon={<RefreshCw size={15} className={refreshing ? "ui-spin" : undefined} />}
        />
        <IconButton className="pop-icon" label="Settings" onClick={() => void openLibrary("/settings")} icon={<Settings size={15} />} />
      </header>
      {error && (
        <div className="error block" role="alert">
          {error}
        </div>
      )}
      <div className="pop-body">
        <div className="pop-content">
          {BODY_SECTIONS.map((name) => {
            const Section = bodySection(name);
            if (!Section) return null;
            return (
              <div key={name} className={`pop-section pop-${name}`}>
                {name === "thisMac" && <hr className="pop-rule" />}
                <Section />
              </div>
            );
          })}
        </div>
      </div>
      <footer className="pop-foot">
        <Button variant="primary" className="pop-open-lib" onClick={() => void openLibrary(null)}>
          Open Fennel Crag
        </Button>
        <IconButton
          className="foot-quit"
          variant="secondary"
          label="Quit Fennel Crag"
          onClick={() => setQuitOpen(true)}
          icon={<Power size={15} />}
        />
      </footer>
      {quitOpen && <QuitConfirm onClose={() => setQuitOpen(false)} />}
    </div>
  );
}

/**
 * The account views' shell (sign-in, two-factor, terms): 400 px wide, as tall as the view plus
 * twice the container's top padding, with a close button that hides the popover.
 */
export function AccountShell({ children, testId = "popover-signed-out" }: { children: ReactNode; testId?: string }) {
  const cardRef = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const card = cardRef.current;
    if (!card) return;
    const measure = () => {
      const container = card.parentElement;
      const pad = container ? parseFloat(getComputedStyle(container).paddingTop) || 0 : 0;
      const h = card.offsetHeight ? card.offsetHeight + 2 * pad : document.documentElement.scrollHeight;
      void resizePopover(h, SIGNED_OUT_WIDTH);
    };
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(card);
    return () => ro.disconnect();
  }, []);
  return (
    <div className="pop-signedout" data-testid={testId}>
      <div className="signin-card" ref={cardRef}>
        <IconButton
          className="acct-close"
          size="sm"
          label="Close. Fennel Crag stays in the menu bar."
          onClick={() => void invoke("hide_popover").catch(() => {})}
          icon={<X size={15} />}
        />
        {children}
      </div>
    </div>
  );
}
