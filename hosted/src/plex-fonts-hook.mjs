// Module hooks for the stand-in's report builder: the pages' report layout imports its fonts as
// "virtual:plex-fonts" (their web build serves it); here the same subsets are cut and served.
import { readFileSync } from 'node:fs';

const ID = 'virtual:plex-fonts';
const URL_OF = 'fc-virtual:plex-fonts';

export async function resolve(spec, ctx, next) {
  if (spec === ID) return { url: URL_OF, shortCircuit: true };
  return next(spec, ctx);
}

export async function load(url, ctx, next) {
  if (url !== URL_OF) return next(url, ctx);
  const { cutPlexSubsets } = await import(new URL('../../scripts/plex-fonts.mjs', import.meta.url).href);
  const files = cutPlexSubsets();
  const map = Object.fromEntries(Object.entries(files).map(([n, p]) => [n, readFileSync(p).toString('base64')]));
  return { format: 'module', source: `export default ${JSON.stringify(map)};`, shortCircuit: true };
}
