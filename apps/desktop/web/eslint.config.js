// Lint rules for the page, its tests and the build tools: ESLint's and typescript-eslint's recommended sets.
import js from '@eslint/js';
import { defineConfig } from 'eslint/config';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default defineConfig(
  { ignores: ['dist/', 'node_modules/'] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    files: ['src/**', 'tests/**'],
    languageOptions: { globals: globals.browser },
  },
  {
    files: ['tools/**', 'vite.config.ts', 'eslint.config.js'],
    languageOptions: { globals: globals.node },
  },
  {
    // The browser test hands functions to the page it drives, where they run with the page's globals.
    files: ['tools/browser_test.mjs'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
