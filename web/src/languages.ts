// Which highlighting a file gets, by its name. The language modules are loaded on
// first use, so a page that never shows a file never loads them.
import { StreamLanguage } from "@codemirror/language";
import type { Extension } from "@codemirror/state";

export type LanguageId =
  | "javascript" | "jsx" | "typescript" | "tsx" | "json" | "python" | "rust" | "cpp" | "go" | "java"
  | "html" | "css" | "markdown" | "yaml" | "xml" | "sql" | "php" | "shell" | "toml";

const BY_EXTENSION: Record<string, LanguageId> = {
  js: "javascript", mjs: "javascript", cjs: "javascript", jsx: "jsx",
  ts: "typescript", mts: "typescript", cts: "typescript", tsx: "tsx",
  json: "json", jsonc: "json", json5: "json",
  py: "python", pyi: "python", pyw: "python",
  rs: "rust",
  c: "cpp", h: "cpp", cc: "cpp", cpp: "cpp", cxx: "cpp", hpp: "cpp", hh: "cpp", hxx: "cpp", ipp: "cpp", m: "cpp",
  go: "go",
  java: "java", kt: "java", kts: "java", scala: "java",
  html: "html", htm: "html", vue: "html", svelte: "html",
  css: "css", scss: "css", less: "css",
  md: "markdown", markdown: "markdown", mdx: "markdown",
  yml: "yaml", yaml: "yaml",
  xml: "xml", svg: "xml", xsd: "xml", xsl: "xml", plist: "xml",
  sql: "sql",
  php: "php",
  sh: "shell", bash: "shell", zsh: "shell", ksh: "shell",
  toml: "toml",
};

const BY_NAME: Record<string, LanguageId> = {
  "cmakelists.txt": "shell",
  makefile: "shell",
  gnumakefile: "shell",
  dockerfile: "shell",
  ".bashrc": "shell",
  ".profile": "shell",
  ".zshrc": "shell",
  "cargo.lock": "toml",
  "package-lock.json": "json",
};

/** The language of a workspace path, or null for plain text. */
export function languageFor(path: string): LanguageId | null {
  const name = (path.split("/").pop() ?? "").toLowerCase();
  if (name in BY_NAME) return BY_NAME[name];
  const dot = name.lastIndexOf(".");
  if (dot <= 0 && !name.startsWith(".")) return null;
  const ext = name.slice(dot + 1);
  return BY_EXTENSION[ext] ?? null;
}

const LOADERS: Record<LanguageId, () => Promise<Extension>> = {
  javascript: async () => (await import("@codemirror/lang-javascript")).javascript(),
  jsx: async () => (await import("@codemirror/lang-javascript")).javascript({ jsx: true }),
  typescript: async () => (await import("@codemirror/lang-javascript")).javascript({ typescript: true }),
  tsx: async () => (await import("@codemirror/lang-javascript")).javascript({ jsx: true, typescript: true }),
  json: async () => (await import("@codemirror/lang-json")).json(),
  python: async () => (await import("@codemirror/lang-python")).python(),
  rust: async () => (await import("@codemirror/lang-rust")).rust(),
  cpp: async () => (await import("@codemirror/lang-cpp")).cpp(),
  go: async () => (await import("@codemirror/lang-go")).go(),
  java: async () => (await import("@codemirror/lang-java")).java(),
  html: async () => (await import("@codemirror/lang-html")).html(),
  css: async () => (await import("@codemirror/lang-css")).css(),
  markdown: async () => (await import("@codemirror/lang-markdown")).markdown(),
  yaml: async () => (await import("@codemirror/lang-yaml")).yaml(),
  xml: async () => (await import("@codemirror/lang-xml")).xml(),
  sql: async () => (await import("@codemirror/lang-sql")).sql(),
  php: async () => (await import("@codemirror/lang-php")).php(),
  shell: async () => StreamLanguage.define((await import("@codemirror/legacy-modes/mode/shell")).shell),
  toml: async () => StreamLanguage.define((await import("@codemirror/legacy-modes/mode/toml")).toml),
};

/** The highlighting extension of a language; plain text (no extension) when it cannot load. */
export async function loadLanguage(id: LanguageId | null): Promise<Extension> {
  if (id === null) return [];
  try {
    return await LOADERS[id]();
  } catch {
    return [];
  }
}
