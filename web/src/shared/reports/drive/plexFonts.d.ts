// The IBM Plex subsets cut at build time (scripts/plex-fonts.mjs): file name → base64 TTF.
declare module "virtual:plex-fonts" {
  const fonts: Record<"PlexSans-normal.ttf" | "PlexSans-bold.ttf" | "PlexCond-bold.ttf" | "PlexMono-normal.ttf", string>;
  export default fonts;
}
