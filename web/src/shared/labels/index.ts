// The label engine shared by the designer and the remote print jobs.
export * from "./formats";
export { labelPicture, layoutKind, type LabelDesign, type LabelGeometry, type LabelPictureArgs } from "./layout";
export { labelQrPayload } from "./qr";
export { toMarkup } from "./svg";
export * from "./raster";
export * from "./printflow";
export * from "./designer";
export * from "./remote";
export * from "./hosted";
export { LabelSvg, type LabelField } from "./LabelSvg";
