// Form parts: Field ties a label, its control, help and error text together (the control gets
// the id, aria-describedby and aria-invalid); FormGrid lays fields out in two columns where the
// width allows. TextInput, Select, Checkbox and Switch are the controls.
import {
  Children,
  cloneElement,
  forwardRef,
  isValidElement,
  useId,
  type InputHTMLAttributes,
  type ReactElement,
  type ReactNode,
  type SelectHTMLAttributes,
  type TextareaHTMLAttributes,
} from "react";
import { Switch as S } from "radix-ui";
import { ChevronDown } from "lucide-react";
import "./field.css";

export function FormGrid({ children, columns = 2, className }: { children: ReactNode; columns?: 1 | 2; className?: string }) {
  return <div className={"ui-formgrid" + (columns === 1 ? " ui-formgrid-1" : "") + (className ? " " + className : "")}>{children}</div>;
}

export interface FieldProps {
  label: ReactNode;
  /** One control element; it receives id, aria-describedby and aria-invalid. */
  children: ReactElement;
  help?: ReactNode;
  error?: ReactNode;
  /** Span both columns of a FormGrid. */
  wide?: boolean;
  className?: string;
}

export function Field({ label, children, help, error, wide, className }: FieldProps) {
  const base = useId();
  const child = Children.only(children);
  const props = (isValidElement(child) ? child.props : {}) as Record<string, unknown>;
  const id = (props.id as string | undefined) ?? base + "-c";
  const helpId = help ? base + "-h" : null;
  const errId = error ? base + "-e" : null;
  const described = [props["aria-describedby"] as string | undefined, helpId, errId].filter(Boolean).join(" ") || undefined;
  const control = cloneElement(child as ReactElement<Record<string, unknown>>, {
    id,
    "aria-describedby": described,
    "aria-invalid": error ? true : (props["aria-invalid"] as boolean | undefined),
  });
  return (
    <div className={"ui-field" + (wide ? " ui-field-wide" : "") + (error ? " ui-field-invalid" : "") + (className ? " " + className : "")}>
      <label className="ui-label" htmlFor={id}>
        {label}
      </label>
      {control}
      {help && (
        <div id={helpId!} className="ui-help">
          {help}
        </div>
      )}
      {error && (
        <div id={errId!} className="ui-field-error" role="alert">
          {error}
        </div>
      )}
    </div>
  );
}

export const TextInput = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function TextInput(
  { className, type = "text", ...rest },
  ref,
) {
  return <input ref={ref} type={type} className={"ui-input" + (className ? " " + className : "")} {...rest} />;
});

export const TextArea = forwardRef<HTMLTextAreaElement, TextareaHTMLAttributes<HTMLTextAreaElement>>(function TextArea(
  { className, ...rest },
  ref,
) {
  return <textarea ref={ref} className={"ui-input ui-textarea" + (className ? " " + className : "")} {...rest} />;
});

/** The system's own select list, drawn to match the other controls. */
export const Select = forwardRef<HTMLSelectElement, SelectHTMLAttributes<HTMLSelectElement>>(function Select(
  { className, children, ...rest },
  ref,
) {
  return (
    <span className={"ui-select-wrap" + (className ? " " + className : "")}>
      <select ref={ref} className="ui-select" {...rest}>
        {children}
      </select>
      <ChevronDown className="ui-select-chev" size={14} aria-hidden="true" />
    </span>
  );
});

export interface CheckboxProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "type"> {
  label: ReactNode;
  help?: ReactNode;
}

export const Checkbox = forwardRef<HTMLInputElement, CheckboxProps>(function Checkbox({ label, help, className, id, ...rest }, ref) {
  const base = useId();
  const cid = id ?? base;
  return (
    <div className={"ui-check" + (className ? " " + className : "")}>
      <input ref={ref} id={cid} type="checkbox" className="ui-checkbox" aria-describedby={help ? cid + "-h" : undefined} {...rest} />
      <label htmlFor={cid}>{label}</label>
      {help && (
        <div id={cid + "-h"} className="ui-help">
          {help}
        </div>
      )}
    </div>
  );
});

export interface SwitchProps {
  label: ReactNode;
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  disabled?: boolean;
  help?: ReactNode;
  id?: string;
}

export function Switch({ label, checked, onCheckedChange, disabled, help, id }: SwitchProps) {
  const base = useId();
  const sid = id ?? base;
  return (
    <div className="ui-switch-row">
      <label htmlFor={sid} className="ui-switch-label">
        {label}
      </label>
      <S.Root
        id={sid}
        className="ui-switch"
        checked={checked}
        onCheckedChange={onCheckedChange}
        disabled={disabled}
        aria-describedby={help ? sid + "-h" : undefined}
      >
        <S.Thumb className="ui-switch-thumb" />
      </S.Root>
      {help && (
        <div id={sid + "-h"} className="ui-help ui-switch-help">
          {help}
        </div>
      )}
    </div>
  );
}
