// A settings row that is one switch: its label, an optional description under it, and the
// switch at the row's end (the settings page's styles, "set-switch-row").

export function Switch({
  label,
  description,
  on,
  disabled,
  onFlip,
}: {
  label: string;
  description?: string;
  on: boolean;
  disabled?: boolean;
  onFlip: () => void;
}) {
  return (
    <button
      type="button"
      className="set-row set-switch-row"
      role="switch"
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      onClick={onFlip}
    >
      <span className="set-label">
        {label}
        {description && <span className="set-desc">{description}</span>}
      </span>
      <span className={"set-switch" + (on ? " on" : "")} aria-hidden="true" />
    </button>
  );
}
