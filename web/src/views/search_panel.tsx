import type { Ref } from "preact";
import { useRef, useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge } from "../core";
import type { SearchResult } from "../types";

/** Literal-text search over the workspace; a result opens the file at its line. */
export function SearchPanel({
  workspaceId,
  onOpen,
  inputRef,
}: {
  workspaceId: string;
  onOpen: (path: string, line: number | null) => void;
  inputRef?: Ref<HTMLInputElement>;
}) {
  const [query, setQuery] = useState("");
  const [result, setResult] = useState<SearchResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // A newer query replaces a running one (the program stops the older search): only the newest reply counts.
  const latest = useRef(0);

  const submit = async (ev: Event) => {
    ev.preventDefault();
    if (query === "") return;
    const mine = ++latest.current;
    setBusy(true);
    try {
      const found = await bridge.invoke<SearchResult>("search_files", { workspaceId, query });
      if (mine !== latest.current) return;
      setResult(found);
      setError(null);
    } catch (e) {
      if (mine !== latest.current) return;
      setResult(null);
      setError(errorText(e));
    } finally {
      if (mine === latest.current) setBusy(false);
    }
  };

  return (
    <div class="search">
      <form class="search-form" onSubmit={submit} aria-busy={busy}>
        <input
          ref={inputRef}
          class="input"
          type="search"
          placeholder="Search the files"
          aria-label="Search text"
          value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        />
        <button class="button" type="submit" disabled={query === ""}>
          Search
        </button>
      </form>
      {error && <div class="field-error" role="alert">{error}</div>}
      {result && (
        <>
          <p class="muted search-summary">
            {result.matches.length === 0 ? "No matches" : `${result.matches.length} ${result.matches.length === 1 ? "match" : "matches"}`}
            {result.truncated && " (stopped early; narrow the search to see more)"}
            {result.too_large > 0 && `; ${result.too_large} large ${result.too_large === 1 ? "file" : "files"} left out`}
          </p>
          <ul class="search-results">
            {result.matches.map((m, i) => (
              <li key={`${m.path}:${m.line}:${i}`}>
                <button class="search-hit" onClick={() => onOpen(m.path, m.line)}>
                  <span class="search-where">
                    {m.path}
                    {m.line !== null && <span class="muted">:{m.line}</span>}
                  </span>
                  {m.line !== null && <code class="search-text">{m.text}</code>}
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}
