// A small SVG node tree: built by the label layouts, written out as static markup for rasters
// and PDFs, or turned into React elements for the designer's live preview.

export interface SvgNode {
  tag: string;
  attrs: Record<string, string | number | undefined>;
  children: (SvgNode | string)[];
  /** Name of the editable field this text shows, for the preview's click handler. */
  field?: string;
}

export function el(tag: string, attrs: SvgNode["attrs"], children: (SvgNode | string)[] = [], field?: string): SvgNode {
  return { tag, attrs, children, field };
}

export function num(v: number): string {
  const r = Math.round(v * 10000) / 10000;
  return String(Object.is(r, -0) ? 0 : r);
}

export function escapeXml(s: string): string {
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

function attrText(v: string | number): string {
  return typeof v === "number" ? num(v) : escapeXml(v);
}

/** Static markup of a node tree; the root gets the SVG namespace. */
export function toMarkup(node: SvgNode, root = true): string {
  const attrs = { ...(root ? { xmlns: "http://www.w3.org/2000/svg" } : {}), ...node.attrs };
  if (node.field) (attrs as Record<string, string>)["data-label-field"] = node.field;
  let out = `<${node.tag}`;
  for (const [k, v] of Object.entries(attrs)) if (v !== undefined) out += ` ${k}="${attrText(v)}"`;
  if (!node.children.length) return out + "/>";
  out += ">";
  for (const c of node.children) out += typeof c === "string" ? escapeXml(c) : toMarkup(c, false);
  return out + `</${node.tag}>`;
}

/** Every text drawn, in document order (for tests and checks). */
export function textsOf(node: SvgNode): { text: string; node: SvgNode }[] {
  const out: { text: string; node: SvgNode }[] = [];
  const walk = (n: SvgNode) => {
    if (n.tag === "text") out.push({ text: n.children.filter((c) => typeof c === "string").join(""), node: n });
    for (const c of n.children) if (typeof c !== "string") walk(c);
  };
  walk(node);
  return out;
}
