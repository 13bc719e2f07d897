// The label picture as a React element, for previews; texts of editable fields can be clicked.
import { createElement, type MouseEvent, type ReactElement, type ReactNode } from "react";
import { labelPicture, type LabelPictureArgs } from "./layout";
import type { SvgNode } from "./svg";

export type LabelField = "driveName" | "brand" | "contactName" | "contactPhone" | "contactEmail" | "customText";

const CAMEL_KEEP = new Set(["viewBox", "textLength", "lengthAdjust", "preserveAspectRatio", "href"]);

function propName(k: string): string {
  if (CAMEL_KEEP.has(k) || k.startsWith("data-")) return k;
  return k.replace(/-([a-z])/g, (_, c: string) => c.toUpperCase());
}

function toReact(n: SvgNode, onField: LabelSvgProps["onFieldClick"], key?: number): ReactElement {
  const props: Record<string, unknown> = { key };
  for (const [k, v] of Object.entries(n.attrs)) if (v !== undefined) props[propName(k)] = v;
  const editable = onField && n.field && n.field !== "address";
  if (editable) {
    props["data-label-field"] = n.field;
    props.style = { cursor: "text" };
    props.onClick = (e: MouseEvent) => {
      e.stopPropagation();
      onField!(n.field as LabelField, e);
    };
  }
  const kids: ReactNode[] = n.children.map((c, i) => (typeof c === "string" ? c : toReact(c, onField, i)));
  return createElement(n.tag, props, ...kids);
}

export interface LabelSvgProps extends LabelPictureArgs {
  onFieldClick?: (field: LabelField, e: MouseEvent) => void;
}

export function LabelSvg(props: LabelSvgProps): ReactElement {
  const { onFieldClick, ...args } = props;
  const { svg } = labelPicture(args);
  return toReact({ ...svg, attrs: { xmlns: "http://www.w3.org/2000/svg", ...svg.attrs } }, onFieldClick);
}
