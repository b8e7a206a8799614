import { describe, expect, it } from "vitest";
import { languageFor } from "./languages";

describe("languageFor", () => {
  it.each([
    ["src/main.cpp", "cpp"],
    ["include/x.HPP", "cpp"],
    ["web/app.tsx", "tsx"],
    ["a/b/c.py", "python"],
    ["Cargo.toml", "toml"],
    ["CMakeLists.txt", "shell"],
    ["Makefile", "shell"],
    ["README.md", "markdown"],
    [".github/ci.yml", "yaml"],
    ["scripts/install.sh", "shell"],
    ["data.json", "json"],
  ])("%s is %s", (path, id) => expect(languageFor(path)).toBe(id));

  it.each([["LICENSE"], ["notes.txt"], [".gitignore"], ["archive.tar.gz"], ["weird."]])("%s is plain text", (path) =>
    expect(languageFor(path)).toBeNull(),
  );
});
