// The page's lint: typescript-eslint's recommended rules, the rules of
// hooks, and the import boundaries between the page's feature folders.
import js from "@eslint/js";
import { defineConfig } from "eslint/config";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

// The folders under src/, and which others each one may import. Every
// feature folder may use bridge/ (the only code that reaches the core) and
// shared/ (components and helpers of no feature); bridge/ and shared/ import
// no feature folder. Beyond that, imports run one way:
//
//   session   -> signaling   (the session rides on the connection and its signals)
//   shell     -> signaling   (the service indicator shows the connection's state)
//   trusted   -> session     (the trusted list reads the panel's context and session view)
//
// pairing, preview and signaling import no other feature. App.tsx and
// main.tsx put the page together and may import anything; src/test/ holds
// the tests' fakes and may import what it fakes. No product code imports
// src/test/.
const FEATURES = ["pairing", "preview", "session", "shell", "signaling", "trusted"];
const ALLOWED = {
  bridge: [],
  shared: ["bridge"],
  signaling: ["bridge", "shared"],
  session: ["bridge", "shared", "signaling"],
  pairing: ["bridge", "shared"],
  preview: ["bridge", "shared"],
  shell: ["bridge", "shared", "signaling"],
  trusted: ["bridge", "shared", "session"],
};
const ALL_FOLDERS = [...FEATURES, "bridge", "shared"];

/** An import path that names folder `name` of src/ (by a relative path). */
const folderPattern = (names) => `^(\\.{1,2}/)+(.*/)?(${names.join("|")})(/|$)`;

function boundary(folder) {
  const forbidden = ALL_FOLDERS.filter((name) => name !== folder && !ALLOWED[folder].includes(name));
  const patterns = [
    {
      regex: folderPattern(["test"]),
      message: "Only tests import src/test/.",
    },
  ];
  if (forbidden.length > 0) {
    patterns.push({
      regex: folderPattern(forbidden),
      message: `${folder}/ may import only ${ALLOWED[folder].join(", ") || "nothing else of the page"} (see eslint.config.js).`,
    });
  }
  return [
    {
      files: [`src/${folder}/**/*.{ts,tsx}`],
      rules: { "no-restricted-imports": ["error", { patterns }] },
    },
    {
      // Tests keep the same boundaries and may use the fakes in src/test/.
      files: [`src/${folder}/**/*.test.{ts,tsx}`],
      rules: { "no-restricted-imports": ["error", { patterns: patterns.slice(1) }] },
    },
  ];
}

export default defineConfig(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks },
    languageOptions: { globals: { ...globals.browser } },
    // The rules of hooks. The plugin's React Compiler checks (refs during
    // render, setState in effects, …) are left out: the page is not built
    // with the compiler, and its controllers are created once per mount on
    // purpose (useState initialisers that close over a ref read later).
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
  {
    files: ["vite.config.ts", "eslint.config.js"],
    languageOptions: { globals: { ...globals.node } },
  },
  ...Object.keys(ALLOWED).flatMap(boundary),
);
