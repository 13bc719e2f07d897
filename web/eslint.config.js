// The pages' lint: ESLint's and typescript-eslint's recommended rules and the React hooks rules
// (rules of hooks as errors, effect dependencies as warnings). Formatting is Prettier's
// (.prettierrc.json), not a lint rule. An exception is a disable comment on its line that says
// why after "--"; a disable comment no rule needs is an error.
import { existsSync } from "node:fs";
import { dirname, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

// Where a page source may import from: shared/ takes nothing from the pages' features or frames;
// a feature (a folder under popover/ or library/ other than frame/) takes shared/, its own
// folder, its page's frame and other features' modules that are not views (their slots and
// stores), never another feature's view (a .tsx module). What two features show alike lives in
// shared/; a feature shows another's view only through a slot.
const SRC = resolve(dirname(fileURLToPath(import.meta.url)), "src");
function placeOf(file) {
  const parts = relative(SRC, file).split(sep);
  if (parts[0] === "shared") return { shared: true };
  if ((parts[0] === "popover" || parts[0] === "library") && parts.length >= 3) return { page: parts[0], folder: parts[1] };
  return null;
}
function resolveModule(from, spec) {
  const base = resolve(dirname(from), spec);
  for (const ext of ["", ".ts", ".tsx", "/index.ts", "/index.tsx"])
    if (existsSync(base + ext) && (ext || /\.tsx?$/.test(base))) return base + ext;
  return null;
}
const boundaries = {
  meta: {
    type: "problem",
    messages: {
      shared: "shared/ imports only from shared/: {{what}} is a page's.",
      view: "{{what}} is a view of the feature {{other}}: move what both show into shared/, or show it through a slot.",
    },
  },
  create(context) {
    const file = context.filename;
    const here = placeOf(file);
    if (!here) return {};
    const test = /\.test\.tsx?$/.test(file);
    const check = (node) => {
      const spec = node.source && node.source.value;
      if (typeof spec !== "string" || !spec.startsWith(".")) return;
      const target = resolveModule(file, spec);
      if (!target) return;
      const there = placeOf(target);
      if (!there) {
        if (here.shared && !test && relative(SRC, target).split(sep)[0] !== "..")
          context.report({ node: node.source, messageId: "shared", data: { what: spec } });
        return;
      }
      if (here.shared) {
        // A test of shared code may set the page's frame up around it.
        if (!there.shared && !test) context.report({ node: node.source, messageId: "shared", data: { what: spec } });
        return;
      }
      if (there.shared || there.folder === "frame" || here.folder === "frame") return;
      if (there.page === here.page && there.folder === here.folder) return;
      if (target.endsWith(".tsx"))
        context.report({ node: node.source, messageId: "view", data: { what: spec, other: `${there.page}/${there.folder}` } });
    };
    return { ImportDeclaration: check, ExportNamedDeclaration: check, ExportAllDeclaration: check, ImportExpression: check };
  },
};

export default tseslint.config(
  { ignores: ["node_modules/", "dist/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    linterOptions: { reportUnusedDisableDirectives: "error" },
    plugins: { "react-hooks": reactHooks, fc: { rules: { boundaries } } },
    rules: {
      "fc/boundaries": "error",
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "warn",
      // A name that starts with "_" is there for its place (a parameter, a part left out of a
      // destructuring).
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_", ignoreRestSiblings: true }],
      // Off: a first value written before each branch sets its own is the house's way of
      // keeping the type and the default in one place; errors rethrown as the user's sentence
      // carry the cause in their text.
      "no-useless-assignment": "off",
      "preserve-caught-error": "off",
    },
  },
  {
    // Tests and their helpers stub the shell and the service with loosely typed fakes.
    files: ["**/*.test.{ts,tsx}", "**/testing.{ts,tsx}"],
    rules: { "@typescript-eslint/no-explicit-any": "off" },
  },
);
