// The rows of the "Camera SDKs in this build" section from the answer of
// `compiled_vendor_backends`: the known kits in their fixed order, whatever the answer's order.

export interface CameraSdkRow {
  feature: string;
  name: string;
  vendor: string;
  purpose: string;
  notice?: string;
}

export const CAMERA_SDKS: readonly CameraSdkRow[] = [
  {
    feature: "r3d",
    name: "R3D SDK",
    vendor: "RED Digital Cinema",
    purpose: "Decoding REDCODE RAW (.R3D) frames and reading clip metadata.",
  },
  {
    feature: "braw",
    name: "Blackmagic RAW SDK",
    vendor: "Blackmagic Design",
    purpose: "Decoding Blackmagic RAW (.braw) frames and reading clip metadata.",
  },
  {
    feature: "arriraw",
    name: "ARRI Image SDK",
    vendor: "ARRI",
    purpose: "Decoding ARRIRAW (.ari/.arx and ARRIRAW-in-MXF) frames and reading clip metadata.",
  },
  {
    feature: "canonraw",
    name: "Cinema RAW Development SDK",
    vendor: "Canon",
    purpose: "Decoding Canon Cinema RAW Light (.CRM) and .RMF frames and reading clip metadata.",
  },
];

export const CAMERA_SDK_NOTICE =
  "Fennel Crag includes camera manufacturer software development kits, used under licence from their respective owners. All product names, logos, trademarks and brands are the property of their respective owners and are used for identification purposes only. Their use does not imply endorsement or affiliation.";

export const NO_CAMERA_SDKS = "This build contains no camera-vendor SDKs, so RAW formats fall back to macOS preview generators.";

/** The rows whose feature the answer names; an answer that is not a list counts as empty. */
export function cameraSdkRows(answer: unknown): CameraSdkRow[] {
  const names = Array.isArray(answer) ? answer.filter((x): x is string => typeof x === "string") : [];
  return CAMERA_SDKS.filter((row) => names.includes(row.feature));
}

/** The rows that contain the filter text (lower case) in their name, vendor or purpose. */
export function filterCameraSdkRows(rows: readonly CameraSdkRow[], filter: string): CameraSdkRow[] {
  if (!filter) return [...rows];
  return rows.filter((r) => [r.name, r.vendor, r.purpose].some((t) => t.toLowerCase().includes(filter)));
}
