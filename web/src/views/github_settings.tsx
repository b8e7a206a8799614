import { useEffect, useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge, useEvents, useResync } from "../core";
import type { GitHubSource, GitHubStatus } from "../types";

const SOURCE_TEXT: Record<GitHubSource, string> = {
  none: "Not connected",
  token: "with a personal access token",
  gh_cli: "through the GitHub CLI",
};

/** Who is signed in to GitHub, and the only way to change it: connecting with a pasted token
 *  or the GitHub CLI, and disconnecting. The token field is never filled from stored data and
 *  is emptied after every try. `focus` "github_token" brings the token field into view once
 *  the sign-in state is known and the field is there (links from the GitHub page ask for it). */
export function GitHubPanel({ focus }: { focus?: string } = {}) {
  const [status, setStatus] = useState<GitHubStatus | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [token, setToken] = useState("");
  const [busy, setBusy] = useState<"token" | "gh_cli" | "disconnect" | null>(null);
  const [error, setError] = useState<{ field: "token" | "gh_cli" | "disconnect"; message: string } | null>(null);

  const showToken = status !== null && (status.source === "none" || status.login === null);
  useEffect(() => {
    if (!showToken || focus !== "github_token") return;
    const field = document.getElementById("field-github_token");
    field?.scrollIntoView({ block: "center" });
    field?.focus();
  }, [showToken, focus]);

  const load = () =>
    bridge.invoke<GitHubStatus>("github_status").then(
      (s) => {
        setStatus(s);
        setLoadError(null);
      },
      (e) => setLoadError(errorText(e)),
    );
  useResync(load);
  // Another window (or remote access) may have signed in or out.
  useEvents(["settings_changed"], (e) => {
    const source = (e.settings as { github?: GitHubSource }).github;
    if (busy === null && source !== status?.source) load();
  });

  const connect = async (source: "token" | "gh_cli") => {
    const pasted = token;
    setToken("");
    setBusy(source);
    try {
      setStatus(await bridge.invoke<GitHubStatus>("github_connect", source === "token" ? { source, token: pasted } : { source }));
      setError(null);
    } catch (e) {
      setError({ field: source, message: errorText(e) });
    } finally {
      setBusy(null);
    }
  };
  const disconnect = async () => {
    setBusy("disconnect");
    try {
      await bridge.invoke("github_disconnect");
      setStatus({ source: "none", login: null, error: null });
      setError(null);
    } catch (e) {
      setError({ field: "disconnect", message: errorText(e) });
    } finally {
      setBusy(null);
    }
  };
  const fieldError = (field: "token" | "gh_cli" | "disconnect") =>
    error?.field === field && (
      <div class="field-error" role="alert">
        {error.message}
      </div>
    );

  return (
    <>
      <div class="row" data-field="github_status">
        <span class="row-label">
          Account
          {status && status.source !== "none" && <span class="hint">Connected {SOURCE_TEXT[status.source]}</span>}
        </span>
        <div class="row-control github-account">
          {loadError ? (
            <div class="field-error" role="alert">
              {loadError}
            </div>
          ) : !status ? (
            <span class="muted">Asking GitHub…</span>
          ) : status.source === "none" ? (
            <span class="muted github-state">Not connected</span>
          ) : status.login !== null ? (
            <span class="github-state">
              Signed in as <strong>{status.login}</strong>
            </span>
          ) : (
            <div class="field-error github-state" role="alert">
              {status.error}
            </div>
          )}
          {status && status.source !== "none" && (
            <button class="button danger github-disconnect" disabled={busy !== null} onClick={disconnect}>
              {busy === "disconnect" ? "Disconnecting…" : "Disconnect"}
            </button>
          )}
          {fieldError("disconnect")}
        </div>
      </div>
      {status && (status.source === "none" || status.login === null) && (
        <>
          <div class="row" data-field="github_token">
            <label class="row-label" for="field-github_token">
              Personal access token
              <span class="hint">kept in the system's credential store, never shown again</span>
            </label>
            <form
              class="row-control github-token"
              onSubmit={(e) => {
                e.preventDefault();
                void connect("token");
              }}
            >
              <div class="github-token-line">
                <input
                  id="field-github_token"
                  class="input"
                  type="password"
                  autocomplete="off"
                  spellcheck={false}
                  placeholder="github_pat_…"
                  value={token}
                  onInput={(e) => setToken((e.target as HTMLInputElement).value)}
                />
                <button class="button primary" type="submit" disabled={busy !== null}>
                  {busy === "token" ? "Checking…" : "Connect"}
                </button>
              </div>
              {fieldError("token")}
            </form>
          </div>
          <div class="row" data-field="github_cli">
            <span class="row-label">
              GitHub CLI
              <span class="hint">
                uses the account <code>gh auth login</code> signed in
              </span>
            </span>
            <div class="row-control">
              <button class="button" disabled={busy !== null} onClick={() => connect("gh_cli")}>
                {busy === "gh_cli" ? "Asking gh…" : "Connect with the GitHub CLI"}
              </button>
              {fieldError("gh_cli")}
            </div>
          </div>
        </>
      )}
    </>
  );
}
