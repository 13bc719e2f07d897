// Whether this is a test build of the pages (VITE_FC_TEST_HOOKS=1, which the native build's
// FC_TEST_HOOKS setting passes on): only then do the pages put handles for browser automation
// (`fcShell`, `fcFrame`) on their global object. A product build leaves it alone.
export function testHooksBuilt(): boolean {
  return import.meta.env.VITE_FC_TEST_HOOKS === "1";
}
