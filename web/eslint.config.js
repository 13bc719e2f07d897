// The pages' lint: ESLint's and typescript-eslint's recommended rules and the React hooks rules
// (rules of hooks as errors, effect dependencies as warnings). Formatting is Prettier's
// (.prettierrc.json), not a lint rule. An exception is a disable comment on its line that says
// why after "--"; a disable comment no rule needs is an error.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["node_modules/", "dist/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    linterOptions: { reportUnusedDisableDirectives: "error" },
    plugins: { "react-hooks": reactHooks },
    rules: {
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
